// `qel update fetch`: fetch and stage the latest signed release.
#include <map>

#include "cli/commands/adapter/release.hpp"
#include "cli/commands/update_docs/apply_report.hpp"
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/commands/update_docs/update_common.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"

namespace qel::cli {

using argparse::Arg;

// The form is a function-local static: built on the first call and kept for the life of the
// process, so the returned reference stays valid. Each argument is bound to a field of
// `UpdateFetch` by member pointer, so renaming a field means changing its binding here too.
const argparse::Form<UpdateFetch>& verb_form(std::type_identity<UpdateFetch>) {
  static const auto f = argparse::form<UpdateFetch>(
      argparse::cmd("fetch").about(
          "Fetch the latest signed release from the GitHub origin and stage it (then `qel update apply`). "
          "Bootstraps a node with no peer to pull from"),
      {
          Arg::opt("channel", &UpdateFetch::channel)
              .help("Accept a release on this channel instead of the node's pin (e.g. `beta`). Default: the "
                    "node's pinned channel"),
          Arg::opt("tag", &UpdateFetch::tag).help("Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"),
          Arg::flag("apply", &UpdateFetch::apply)
              .help("Fetch then install in one step — apply the staged update even if the latest was already "
                    "downloaded. The one-shot \"get me to the latest\""),
      });
  return f;
}

namespace {

namespace uv = client::update_verify;
namespace su = client::selfupdate;

// Release assets come over HTTPS with the system's certificate checks.
qel::Result<std::string, adapter::AssetError> download(const std::string& repo, const std::optional<std::string>& tag,
                                                       std::string_view asset) {
  return adapter::download_release_asset_https(repo, tag, asset);
}

}  // namespace

// Runs in a fixed order: load the keys, get and verify the signed set, download each artifact and
// check it against the set, check this node's own artifact in full, then stage. Each failure on
// the way returns 1 before stage_update_set, so a half-downloaded set is never staged. Docs are
// the exception: their failure is reported and the fetch goes on.
int cmd_update_fetch(const std::optional<std::string>& channel, const std::optional<std::string>& tag, bool apply) {
  const std::string repo = release_repo();
  const auto releases = su::releases_dir();
  auto keys = uv::load_trusted_keys(uv::node_release_keys_path(), 0, platform::clock::now_ms());
  // The floor is what is staged on the pinned channel, before --channel moves the pin.
  if (su::staged_release_channel(releases) == keys.pinned_channel)
    keys.version_floor = su::staged_release_version(releases).value_or(0);
  // The new pin lives in this local copy of the keys and is what both verification calls below
  // see. When the staged channel differs from the node's pin, the floor is not raised to the
  // staged version, because counters are compared within one channel.
  if (channel) keys.pinned_channel = *channel;
  // Without keys no set could be verified, so the command ends before it touches the network.
  if (keys.keys.empty()) {
    err_text("UPDATE_FETCH_FAIL: no trusted release keys \u2014 nothing was fetched: a release is taken only when "
             "this node trusts its signing key; add {\"keys\": {\"<key id>\": \"<64 hex public key>\"}} to " +
             uv::node_release_keys_path().string() + ", then run this again");
    return 1;
  }
  err_text("Fetching update set from " + repo + "\u2026");
  auto text = download(repo, tag, "update-set.json");
  // The text is tested before the JSON parser sees it. Bad bytes are turned into a download error
  // so that they leave through the same failure path as a failed transfer.
  if (text && !platform::fs::is_utf8(*text))
    text = std::unexpected(adapter::AssetError{"stream did not contain valid UTF-8"});
  if (!text) {
    // Only a release without the file hints at its age; a network failure is only that.
    err_text("UPDATE_FETCH_FAIL: update-set.json from " + repo + ": " + text.error().text);
    if (text.error().absent)
      err_text("(no platform-safe update set at this release \u2014 it may predate v0.3.2; use the installer for "
               "cross-version updates)");
    return 1;
  }
  auto set = wire::SignedUpdateSet::from_json(*text);
  if (!set) {
    err_text("UPDATE_FETCH_FAIL: bad update-set.json: " + set.error().message);
    return 1;
  }
  // From here on the code works with the verified metadata: the artifact list, the asset names and
  // the docs entry come from `meta`, not from the raw set.
  auto meta = uv::verify_signed_update_set(*set, keys);
  if (!meta) {
    // A rollback means the offered counter does not pass the floor, which is also the normal
    // outcome when the latest release is already here. The cases below tell these apart. With 7
    // staged, 7 offered and 6 applied, it is waiting to be applied; with 8 applied and 7 offered,
    // the node is up to date. With 8 staged, 7 offered and 6 applied, no case matches and the
    // rejection is printed.
    if (auto* rb = std::get_if<uv::ReleaseVerifyError::Rollback>(&meta.error().v)) {
      const std::uint64_t candidate = rb->candidate;
      const auto staged = su::staged_release_version(releases);
      const auto applied = su::read_applied_version(releases);
      // A release that failed its trial here is refused by apply: no advice to apply it.
      if (su::quarantined_version(releases) == candidate) {
        out_text("Update (counter " + std::to_string(candidate) +
                 ") is quarantined: it failed its trial on this node and was rolled back, so `qel update apply` "
                 "refuses it. The daemon runs the previous version; a newer release lifts this.");
        return 0;
      }
      // No applied version on record counts as not yet applied.
      if (staged == candidate && (!applied || *applied < candidate)) {
        if (apply) return cmd_update_apply(false);
        out_text("Update (counter " + std::to_string(candidate) +
                 ") is already downloaded. Run `qel update apply` to install it.");
        return 0;
      }
      if (applied && *applied >= candidate) {
        out_text("Already up to date (counter " + std::to_string(*applied) +
                 (*applied > candidate ? "; the origin offers the older counter " + std::to_string(candidate) : "") +
                 ").");
        return 0;
      }
    }
    err_text("UPDATE_FETCH_REJECTED: " + meta.error().text());
    return 1;
  }
  // Holds the bytes for every platform in the set, not just this one, in memory until all have
  // passed their checks.
  std::map<std::string, std::string> binaries;
  for (const auto& [platform, art] : meta->artifacts) {
    if (!art.asset_name) {
      err_text("UPDATE_FETCH_FAIL: set artifact for " + platform + " has no asset_name");
      return 1;
    }
    err_text("  fetching " + *art.asset_name + " (" + platform + ")\u2026");
    auto bytes = download(repo, tag, *art.asset_name);
    if (!bytes) {
      err_text("UPDATE_FETCH_FAIL: " + *art.asset_name + " from " + repo + ": " + bytes.error().text);
      return 1;
    }
    // Each download is matched against the verified set before it enters the map, so the map holds
    // only bytes that passed.
    if (auto c = uv::check_set_artifact(*meta, platform, *bytes); !c) {
      err_text("UPDATE_FETCH_REJECTED: " + c.error().text());
      return 1;
    }
    binaries.emplace(platform, std::move(*bytes));
  }
  // The chain stops at the first step that fails, so the bundle is written only after its check
  // has passed. No branch returns: missing docs do not hold back the binaries.
  if (meta->docs) {
    const auto& asset = meta->docs->asset_name;
    err_text("  fetching " + asset + " (docs bundle)\u2026");
    auto bundle = download(repo, tag, asset);
    if (!bundle) {
      err_text("UPDATE_DOCS_SKIPPED: " + asset + " from " + repo + ": " + bundle.error().text + " \u2014 docs retry next fetch");
    } else if (auto c = uv::check_set_docs(*meta, *bundle); !c) {
      err_text("UPDATE_DOCS_SKIPPED: " + c.error().text() + " \u2014 docs retry next fetch");
    } else if (auto w = su::write_staged_docs(releases, *bundle); !w) {
      err_text("UPDATE_DOCS_SKIPPED: stage: " + w.error().text + " \u2014 docs retry next fetch");
    }
  }
  const auto own = binaries.find(std::string(uv::platform_key));
  // A set may be valid and still carry nothing for this platform; staging it would leave the node
  // with no binary to install.
  if (own == binaries.end()) {
    err_text("UPDATE_FETCH_REJECTED:NoArtifactForPlatform(" + std::string(uv::platform_key) + ")");
    return 1;
  }
  // The last gate before staging takes the set and this node's own binary together, with the
  // running ABI and the same keys, floor and channel as the first check.
  if (auto v = uv::verify_set_and_artifact(uv::running_abi, *set, uv::platform_key, own->second, keys); !v) {
    err_text("UPDATE_FETCH_REJECTED: " + v.error().text());
    return 1;
  }
  if (auto s = su::stage_update_set(releases, *set, binaries); !s) {
    err_text("UPDATE_FETCH_FAIL: stage: " + s.error().text);
    return 1;
  }
  // The counter is read back from the releases directory rather than taken from `meta`, so the
  // line reports what was really staged, or `?` if it cannot be read.
  const auto v = su::staged_release_version(releases);
  out_text("UPDATE_STAGED:" + (v ? std::to_string(*v) : std::string("?")) + " (set, " +
           std::to_string(meta->artifacts.size()) + (meta->artifacts.size() == 1 ? " platform" : " platforms") +
           ", from " + repo +
           ") \u2014 run `qel update apply` to apply");
  // With --apply, the apply step's code becomes the code of the whole command.
  if (apply) return cmd_update_apply(false);
  return 0;
}

int verb_run(const UpdateFetch& u, const Invocation&) { return cmd_update_fetch(u.channel, u.tag, u.apply); }

}  // namespace qel::cli

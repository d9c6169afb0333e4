/*
 * Fetches adapter archives from GitHub releases, checks them and puts them in place, for first
 * installs and for updates. An install downloads into `_github` under the registry root, swaps the
 * content into a folder there and then checks the signature if the new manifest names a key. An
 * update passes one `ReleaseUpdate` through source checks, the latest tag, download and signature,
 * a trial unpacking and the swap, with later steps using fields that earlier ones filled. Scratch
 * folders sit beside their targets and are removed when the step ends.
 */
#include "cli/commands/adapter/release.hpp"
#include "cli/commands/adapter/service_report.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/args/helpfmt.hpp"
#include "cli/args/prompt.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/core/output.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/crc_swap.hpp"
#include "client/daemon_control.hpp"
#include "client/http/http_client.hpp"
#include "client/pipe_names.hpp"
#include "client/release_archive.hpp"
#include "client/serve_host.hpp"
#include "client/update/release_repo.hpp"
#include "client/update/update_verify.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "runtime/launch/bounded.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::adapter {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using runtime::manifest::Transport;

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset. The slashes at the end are stripped in
  // either case, because callers add their own before the path.
  std::string s = v && *v ? std::string(v) : std::string(fallback);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The names end up in paths, URLs and command templates, so a slash or a space is refused by the
// character test, and the two dot names by themselves since they consist of allowed characters.
bool plain_part(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && std::all_of(s.begin(), s.end(), plain_char);
}

// Percent-encodes all but the unreserved characters, for one path segment.
std::string url_segment(std::string_view s) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  // Works on unsigned bytes, so the shift gives an index from 0 to 15 also for bytes above 127.
  // The `+` in `v1+2` is 0x2B and comes out as `%2B`; a character of several UTF-8 bytes becomes
  // several escapes.
  for (unsigned char c : s) {
    if (plain_char(char(c)) || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

// Gives the install folder under `_github` and the stem of both archive names, so the files of one
// repository belong together.
std::string owner_repo_dir(std::string_view repo) { return dashes_for_separators(repo); }

bool is_platform_dir(std::string_view n) {
  return n == "x86_64-pc-windows-msvc" || n == "x86_64-unknown-linux-gnu" || n == "x86_64-unknown-linux-musl";
}

// The names are collected in full before the caller moves anything, so the folder does not change
// while it is being walked.
qel::Result<std::vector<std::string>, StageError> entry_names(const Path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  sfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(StageError{StageError::Kind::Io, platform::error_text(ec)});
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(StageError{StageError::Kind::Io, platform::error_text(ec)});
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Tries a rename first, which is quick but can fail, for example across file systems or onto a
// folder that has content. The fallback copies, and removes the source only after the copy has
// succeeded.
qel::Result<void, StageError> move_into_place(const Path& source, const Path& target) {
  std::error_code ec;
  sfs::rename(source, target, ec);
  if (!ec) return {};
  // Uses the status of the link itself, so a symbolic link to a folder is not taken for a folder
  // and copied as a tree.
  if (sfs::is_directory(sfs::symlink_status(source, ec))) {
    if (auto c = runtime::registry::copy_dir_recursive(source, target); !c)
      return std::unexpected(StageError{StageError::Kind::Io, c.error().text});
    sfs::remove_all(source, ec);
    if (ec) return std::unexpected(StageError{StageError::Kind::Io, platform::error_text(ec)});
    return {};
  }
  ec.clear();
  sfs::copy_file(source, target, sfs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(StageError{StageError::Kind::Io, platform::error_text(ec)});
  sfs::remove(source, ec);
  if (ec) return std::unexpected(StageError{StageError::Kind::Io, platform::error_text(ec)});
  return {};
}

// The [update] signing_key of the manifest an archive carried, when it names one.
std::optional<std::string> declared_signing_key(const Path& dir) {
  auto text = runtime::manifest::read_manifest_file(dir / "manifest.toml");
  if (!text) return std::nullopt;
  auto m = runtime::manifest::load_manifest(*text);
  if (!m || !m->update || !m->update->signing_key) return std::nullopt;
  return m->update->signing_key;
}

// Leftovers of an interrupted run must go first, or they would be staged together with the new
// files. Only a failure to create the folder is reported.
qel::Result<void, std::string> ensure_fresh_dir(const Path& p) {
  platform::fs::remove_tree_quietly(p);
  std::error_code ec;
  sfs::create_directories(p, ec);
  if (ec) return std::unexpected(platform::error_text(ec));
  return {};
}

}  // namespace

std::string github_web_origin() { return client::update::github_web_origin(); }
std::string github_api_origin() { return env_or("QEL_GITHUB_API_ORIGIN", "https://api.github.com"); }

// Splits at the first slash, so a second one lands in the name part and is refused there: `a/b/c`
// is checked as `a` and `b/c`.
bool valid_repo(std::string_view repo) {
  auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  return plain_part(repo.substr(0, slash)) && plain_part(repo.substr(slash + 1));
}

bool valid_asset(std::string_view asset) { return plain_part(asset); }

bool transport_uses_gh(Transport t) {
  switch (t) {
    case Transport::Https: return false;
    case Transport::Gh: return true;
    case Transport::Auto: break;
  }
  // Only `Auto` gets here. It picks gh when the tool runs, answers within 10 seconds and reports a
  // login with exit code 0; otherwise the choice is plain HTTPS.
  auto r = runtime::invoke_bounded("gh auth status", {}, 10s);
  return r && r->code() == 0u;
}

// Gives a sibling of `p`, with the dot added by the library: `foo` becomes `foo.crc-stage`. An
// existing extension is replaced and not extended.
Path with_extension(const Path& p, std::string_view ext) {
  Path out = p;
  out.replace_extension(std::string(ext));
  return out;
}

std::string StageError::display() const {
  switch (kind) {
    case Kind::NoArtifactForPlatform: return "NoArtifactForPlatform(" + detail + ")";
    case Kind::Tar: return "tar: " + detail;
    case Kind::Io: return "io: " + detail;
  }
  return detail;
}

// Compares number by number, with missing places read as 0. `1.10` is above `1.9` because 10 is
// above 9, `1.2` equals `1.2.0`, and `1.2` against `1.2.1` gives -1.
int compare_versions(std::string_view a, std::string_view b) {
  auto x = dotted_numbers(a), y = dotted_numbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::uint64_t l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

// Both transports give back the bytes of the asset, so callers need not know which one ran. `dir`
// is used only by gh, which has to write a file first.
qel::Result<std::string, std::string> download_release_asset(std::string_view repo,
                                                               const std::optional<std::string>& tag,
                                                               std::string_view asset, bool use_gh, const Path& dir) {
  if (use_gh) {
    std::error_code ec;
    sfs::create_directories(dir, ec);
    if (ec) return std::unexpected(platform::error_text(ec));
    runtime::TemplateValues keys{{"repo", std::string(repo)}, {"asset", std::string(asset)}, {"dir", dir.string()}};
    // Without a tag gh takes the latest release. `--clobber` lets it overwrite a file of the same
    // name that is still in the folder.
    std::string_view tmpl = "gh release download --repo {repo} --pattern {asset} --dir {dir} --clobber";
    if (tag) {
      keys["tag"] = *tag;
      tmpl = "gh release download {tag} --repo {repo} --pattern {asset} --dir {dir} --clobber";
    }
    auto r = runtime::invoke_bounded(tmpl, keys, 300s);
    if (!r) return std::unexpected(r.error().text());
    if (r->code() != 0u) return std::unexpected("gh release download exit " + runtime::exit_code_debug(r->code()));
    const Path file = dir / std::string(asset);
    auto bytes = platform::fs::read_file(file);
    // Deleted before the read result is looked at, so the downloaded file does not stay behind
    // when the read failed.
    sfs::remove(file, ec);
    if (!bytes) return std::unexpected(bytes.error().text);
    return std::move(*bytes);
  }
  auto r = download_release_asset_https(repo, tag, asset);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

qel::Result<std::string, AssetError> download_release_asset_https(std::string_view repo,
                                                                  const std::optional<std::string>& tag,
                                                                  std::string_view asset) {
  std::string url = github_web_origin() + "/" + std::string(repo) + "/releases/";
  // The two URL forms differ in word order: `download/<tag>` for a given release,
  // `latest/download` for the newest. The tag is escaped as one segment, so a slash in it does not
  // split the path.
  url += tag ? "download/" + url_segment(*tag) : std::string("latest/download");
  url += "/" + url_segment(asset);
  auto r = client::http::get(url);
  if (!r) return std::unexpected(AssetError{std::move(r.error().text)});
  // Any status outside 200 to 299 is an error, so an error page is not taken for an archive. A 404
  // is also flagged in the error, which lets a caller tell a missing asset from other failures.
  if (r->status < 200 || r->status > 299)
    return std::unexpected(AssetError{"HTTP " + client::http::status_text(r->status), r->status == 404});
  return std::move(r->body);
}

// The signature is a second asset of the same release, named after the first: `adapter.qel` goes
// with `adapter.qel.sig`. Repository, tag and transport must be those the archive was fetched
// with, or the two do not belong together.
qel::Result<void, std::string> check_release_signature(std::string_view key_hex, std::string_view archive,
                                                       std::string_view repo, const std::optional<std::string>& tag,
                                                       std::string_view asset, bool use_gh, const Path& dir) {
  // Parsed before the download, so a malformed key fails without a request.
  auto key = client::update_verify::parse_public_key_hex(key_hex);
  if (!key) return std::unexpected(key.error().text());
  auto sig = download_release_asset(repo, tag, std::string(asset) + ".sig", use_gh, dir);
  if (!sig) return std::unexpected(sig.error());
  // The asset is expected to hold hex text. White space around it, such as a final newline, is
  // trimmed before the check.
  if (!platform::fs::is_utf8(*sig)) return std::unexpected(std::string("signature asset is not valid UTF-8"));
  if (auto v = client::update_verify::verify_signature_hex(archive, proto::text::trim(*sig), *key); !v)
    return std::unexpected(v.error().text());
  return {};
}

// Unpacks into a scratch folder and moves the wanted entries into `dest`, which must already
// exist, as the callers here make sure. Entries already in `dest` are not cleared first.
qel::Result<void, StageError> stage_release_archive(const Path& archive, const Path& dest) {
  // A sibling of `dest`, so the moves below can usually be renames within one file system: `x/foo`
  // is unpacked in `x/foo.qel-stage`.
  const Path unpack =
      dest.has_parent_path() ? dest.parent_path() / (dest.filename().string() + ".qel-stage") : with_extension(dest, "qel-stage");
  if (auto made = ensure_fresh_dir(unpack); !made) return std::unexpected(StageError{StageError::Kind::Io, made.error()});
  // Wrapped in a lambda so that every early return still reaches the removal of the scratch folder
  // below.
  auto result = [&]() -> qel::Result<void, StageError> {
    if (auto u = client::archive::unpack(archive, unpack, 300s); !u) {
      using UK = client::archive::UnpackError::Kind;
      const auto& e = u.error();
      return std::unexpected(
          StageError{StageError::Kind::Tar, e.kind == UK::Exit ? "exit " + runtime::exit_code_debug(e.code) : e.text});
    }
    QEL_TRY(names, entry_names(unpack));
    std::vector<std::string> platforms;
    for (const auto& n : names)
      if (is_platform_dir(n) && std::find(platforms.begin(), platforms.end(), n) == platforms.end())
        platforms.push_back(n);
    const bool ours = std::find(platforms.begin(), platforms.end(), own_platform) != platforms.end();
    // An archive without platform folders is taken as fit for all platforms. One that has such
    // folders, but none for this platform, is refused before anything has moved into `dest`.
    if (!platforms.empty() && !ours)
      return std::unexpected(StageError{StageError::Kind::NoArtifactForPlatform, std::string(own_platform)});
    // Shared entries go first and the platform's own second, so where both hold a file of the same
    // name the platform's version stays. Folders for other platforms remain in the scratch folder
    // and go away with it.
    for (const auto& n : names) {
      if (is_platform_dir(n)) continue;
      QEL_TRY_VOID(move_into_place(unpack / n, dest / n));
    }
    if (ours) {
      const Path tree = unpack / std::string(own_platform);
      QEL_TRY(inner, entry_names(tree));
      // The content of the platform folder is lifted one level, so a file `run` inside it ends up
      // directly in `dest`.
      for (const auto& n : inner) QEL_TRY_VOID(move_into_place(tree / n, dest / n));
    }
    return {};
  }();
  platform::fs::remove_tree_quietly(unpack);
  return result;
}

// Builds the complete new tree beside `dest` and only then plans and applies the changes. If
// unpacking or planning fails, `dest` has not been touched.
qel::Result<void, std::string> stage_crc_swap(const Path& archive, const Path& dest) {
  const Path stage = with_extension(dest, "crc-stage");
  QEL_TRY_VOID(ensure_fresh_dir(stage));
  auto result = [&]() -> qel::Result<void, std::string> {
    if (auto s = stage_release_archive(archive, stage); !s) return std::unexpected(s.error().display());
    auto plan = client::crc_swap::plan(stage, dest);
    if (!plan) return std::unexpected(plan.error().text);
    if (auto a = client::crc_swap::apply(*plan); !a) return std::unexpected(a.error().text);
    return {};
  }();
  platform::fs::remove_tree_quietly(stage);
  return result;
}

// Like `stage_crc_swap`, except that the daemon puts the files in place. Both paths are sent as
// text, and the stage is deleted once the call returns, so the daemon has to be finished with it
// by then.
qel::Result<void, std::string> stage_via_daemon(const Path& archive, const Path& dest, std::string_view adapter) {
  const Path stage = with_extension(dest, "daemon-stage");
  QEL_TRY_VOID(ensure_fresh_dir(stage));
  auto result = [&]() -> qel::Result<void, std::string> {
    if (auto s = stage_release_archive(archive, stage); !s) return std::unexpected(s.error().display());
    // Connects only after the archive has been unpacked, so a broken one fails without involving
    // the daemon.
    auto b = client::BrokerClient::connect(client::broker_socket_name(), now_ms());
    if (!b) return std::unexpected("connect broker: " + b.error().text);
    if (auto r = client::adapter_apply(*b, std::string(adapter), stage.string(), dest.string()); !r)
      return std::unexpected(r.error().text);
    return {};
  }();
  platform::fs::remove_tree_quietly(stage);
  return result;
}

// Gives back the install folder, or nothing once the reason has been printed. It does not register
// the adapter.
std::optional<Path> fetch_adapter_release(const Path& root, std::string_view repo,
                                          const std::optional<std::string>& tag, std::string_view asset,
                                          Transport transport) {
  const Path dir = root / "_github";
  std::error_code ec;
  sfs::create_directories(dir, ec);
  if (ec) {
    err_line("ADAPTER_RELEASE_FAIL: create " + dir.string() + ": " + platform::error_text(ec));
    return std::nullopt;
  }
  // Decided once and used again for the signature, so both assets come over the same transport,
  // and `Auto` runs its gh check only once.
  const bool gh = transport_uses_gh(transport);
  err_line("Fetching adapter release asset " + std::string(asset) + " from " + std::string(repo) + " via " +
           (gh ? std::string("the GitHub CLI (gh)") : github_web_origin()) + "\u2026");
  auto bytes = download_release_asset(repo, tag, asset, gh, dir);
  if (!bytes) {
    err_line("ADAPTER_RELEASE_FAIL: fetch " + std::string(asset) + ": " + bytes.error());
    return std::nullopt;
  }
  const std::string base = owner_repo_dir(repo);
  // The `.add.qel` ending keeps it apart from the `.update.qel` file that an update of the same
  // repository writes to this folder.
  const Path archive = dir / (base + ".add.qel");
  if (auto w = platform::fs::write_file(archive, *bytes); !w) {
    err_line("ADAPTER_RELEASE_FAIL: write archive: " + w.error().text);
    return std::nullopt;
  }
  const Path dest = dir / base;
  // A refused install leaves nothing behind that it made.
  const bool made_dest = !sfs::exists(dest, ec);
  // A folder that existed before this call may hold an earlier install, so it is kept when staging
  // fails; only one made here is removed.
  auto drop_dest = [&] {
    if (made_dest) platform::fs::remove_tree_quietly(dest);
  };
  sfs::create_directories(dest, ec);
  if (ec) {
    sfs::remove(archive, ec);
    err_line("ADAPTER_RELEASE_FAIL: create " + dest.string() + ": " + platform::error_text(ec));
    return std::nullopt;
  }
  auto staged = stage_crc_swap(archive, dest);
  // Removed whether staging worked or not. The signature check below uses the bytes still in
  // memory.
  sfs::remove(archive, ec);
  if (!staged) {
    drop_dest();
    err_line("ADAPTER_RELEASE_FAIL: extract: " + staged.error());
    return std::nullopt;
  }
  // A manifest that names a signing key is held to it from the first install on, as
  // every update after it is.
  if (auto key = declared_signing_key(dest)) {
    if (auto checked = check_release_signature(*key, *bytes, repo, tag, asset, gh, dir); !checked) {
      // Removes the folder even if it was there before, unlike `drop_dest`, because the rejected
      // files have already been swapped into it.
      platform::fs::remove_tree_quietly(dest);
      err_line("ADAPTER_RELEASE_REJECTED: signature verification failed: " + checked.error());
      return std::nullopt;
    }
    // The key came inside the archive it vouches for: this proves the archive and its
    // signature agree, not who made them. Updates are then held to this key.
    err_line("ADAPTER_RELEASE_VERIFIED: signed by the key its own manifest names (" + *key +
             ") \u2014 a first install trusts the key it brings; later updates must be signed by it");
  }
  return dest;
}

// False means that a declared post command did not run or exited with an error; an adapter without
// one gives true. The step also runs when nothing was updated, with `applied` false and the same
// version passed twice.
bool run_post_update_step(const runtime::manifest::Manifest& m, std::string_view name, bool applied,
                          std::string_view previous_version, std::string_view version, const Path& adapter_dir) {
  const bool color = stdout_color_enabled();
  std::optional<std::string> notice;
  if (m.update && m.update->message) {
    notice = std::string(proto::text::trim_end(helpfmt::render_inline_markup(*m.update->message, color)));
  }
  // The message belongs to an update that took place, so it is held back when `applied` is false.
  auto show_notice = [&] {
    if (applied && notice) out_line(*notice);
  };
  if (!m.update || !m.update->post) {
    show_notice();
    return true;
  }
  runtime::TemplateValues keys;
  // Supplies the values for placeholders in the command, while the JSON built below is handed to
  // the process as its input.
  runtime::template_context(keys, adapter_dir.string(), std::string(name));
  nlohmann::ordered_json ctx;
  ctx["adapter_applied"] = applied;
  ctx["adapter_name"] = std::string(name);
  ctx["profile_name"] = nullptr;
  ctx["version"] = std::string(version);
  ctx["previous_version"] = std::string(previous_version);
  ctx["adapter_dir"] = adapter_dir.string();
  // Limited to 120 seconds, with the adapter folder passed along with the input.
  auto r = runtime::invoke_bounded_with_input(m.update->post->command, keys, 120s, ctx.dump(), adapter_dir.string());
  if (!r) {
    err_line("ADAPTER_UPDATE_POST_FAIL:" + std::string(name) + ": post-step did not run: " + r.error().text());
    // The update is already in place when its post step fails, so its message is still shown.
    show_notice();
    return false;
  }
  if (r->code() != 0u) {
    auto e = proto::text::trim(r->stderr_text);
    err_line("ADAPTER_UPDATE_POST_FAIL:" + std::string(name) + ": post-step exited " +
             runtime::exit_code_debug(r->code()) + (e.empty() ? std::string() : " \u2014 " + std::string(e)));
    show_notice();
    return false;
  }
  auto o = proto::text::trim(r->stdout_text);
  // The output of the step decides what is printed. Exactly this word asks for the message from
  // the manifest, even when nothing was applied; other text is printed in place of the message;
  // empty output prints neither.
  if (o == "!!update-message!!") {
    if (notice) out_line(*notice);
  } else if (!o.empty()) {
    out_line(proto::text::trim_end(helpfmt::render_inline_markup(o, color)));
  }
  return true;
}

bool adapter_has_live_endpoint(std::string_view name) {
  std::error_code ec;
  sfs::directory_iterator it(store::perch::vunery_dir(), ec);
  if (ec) return false;
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    auto info = store::info_json::read(it->path());
    // Entries without readable info or without an adapter cannot be matched to a name and are
    // passed over.
    if (!info || !info->adapter) continue;
    // The name is compared first, so the liveness test runs only for endpoints of this adapter.
    // One live endpoint settles the answer.
    if (runtime::registry::spec_names_adapter(*info->adapter, name) && store::info_json::is_live(it->path()))
      return true;
  }
  return false;
}

namespace {

// Whether the adapter's web root holds any entry; an unreadable one counts as holding.
bool web_root_has_entries(std::string_view name) {
  auto root = store::perch::adapter_web_root(store::perch::home_dir(), name);
  if (!root) return true;
  std::error_code ec;
  sfs::directory_iterator it(*root, ec);
  // Only a folder that does not exist counts as empty. After any other error the content is
  // unknown, and the answer is true so that a warning is not suppressed.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != sfs::directory_iterator();
}

}  // namespace

// Returns nothing, so a failure here ends in a warning and does not undo the add or the update
// that led to it.
void reconcile_adapter_serving(std::optional<std::string_view> added) {
  auto r = client::servehost::request_reconcile(client::seed_socket_name());
  if (r) return;
  const auto kind = r.error().kind;
  const bool no_daemon = kind == platform::IoKind::NotFound || kind == platform::IoKind::ConnectionRefused;
  // A newly added adapter with no web files has nothing to serve, so a daemon that is not running
  // is no news. Without `added`, or after another kind of error, the warning is printed.
  if (added && no_daemon && !web_root_has_entries(*added)) return;
  err_line("ADAPTER_WEB_PENDING: serving registry reconciliation failed: " + r.error().text +
           "; retry at the next daemon start");
}

namespace {

// Prints and builds the outcome in one step, so the line appears at the point of failure and
// callers pass the result on without printing it again.
UpdateOutcome failed_update(const std::string& line) {
  err_line(line);
  return UpdateOutcome{UpdateOutcome::Kind::Failed, {}, {}, {}};
}

// One adapter's update from its release: where it comes from and where it is staged.
struct ReleaseUpdate {
  // This and `u` are references, and `u` points into the manifest of `a`, so the loaded adapter
  // has to outlive the update.
  const runtime::registry::LoadedAdapter& a;
  const runtime::manifest::Update& u;
  std::string_view core_version;
  std::string name;
  Path adapter_dir;
  // Empty at first and filled on the way: `repo`, `asset` and `gh` by `check_release_source`,
  // `latest` by `update_from_release`, and `tag`, `dl` and `archive` by `fetch_release`. A step
  // called out of turn would work with empty values.
  std::string repo{};
  std::string asset{};
  bool gh = false;
  std::string latest{};
  std::string tag{};
  Path dl{};
  Path archive{};

  void drop_archive() const {
    std::error_code e;
    sfs::remove(archive, e);
  }
};

// The manifest's own values are checked here, before they go into URLs, file names and commands.
// The transport is settled last, since with `Auto` that starts a process.
qel::Result<void, UpdateOutcome> check_release_source(ReleaseUpdate& up) {
  if (!up.u.repo) return std::unexpected(failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": gh_release missing repo"));
  up.repo = *up.u.repo;
  if (!valid_repo(up.repo))
    return std::unexpected(failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": [update] repo '" + up.repo +
                                         "' is not of the form owner/name"));
  up.asset = up.u.asset.value_or("adapter.qel");
  if (!valid_asset(up.asset))
    return std::unexpected(failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": [update] asset '" + up.asset +
                                         "' is not a plain file name"));
  up.gh = transport_uses_gh(up.u.transport);
  return {};
}

// The tag of the repository's latest release, through gh or the web API.
qel::Result<std::string, std::string> latest_release_tag(const std::string& repo, bool gh) {
  // A non-empty UTF-8 value in this variable is taken as the tag, and no request is made.
  if (const char* t = std::getenv("QEL_TEST_GH_LATEST"); t && *t && platform::fs::is_utf8(t)) return std::string(t);
  if (gh) {
    auto r = runtime::invoke_bounded("gh api repos/{repo}/releases/latest --jq .tag_name", {{"repo", repo}}, 60s);
    if (!r) return std::unexpected(r.error().text());
    if (r->code() != 0u) return std::unexpected("gh api exit " + runtime::exit_code_debug(r->code()));
    // The command's output ends in a line break, which must not become part of the tag.
    return std::string(proto::text::trim(r->stdout_text));
  }
  auto r = client::http::get(github_api_origin() + "/repos/" + repo + "/releases/latest");
  if (!r) return std::unexpected(std::move(r.error().text));
  if (r->status < 200 || r->status > 299) return std::unexpected("HTTP " + client::http::status_text(r->status));
  // Parsing with exceptions turned off gives a discarded value for bad JSON, which the next line
  // turns into an error.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("release JSON did not parse"));
  // The type is tested first because `get<std::string>` throws on anything but a string.
  if (!j.is_object() || !j.contains("tag_name") || !j["tag_name"].is_string())
    return std::unexpected(std::string("release JSON had no tag_name"));
  return j["tag_name"].get<std::string>();
}

// The release's archive fetched beside the registry and, when the adapter names a key,
// its signature checked.
qel::Result<void, UpdateOutcome> fetch_release(const Path& root, ReleaseUpdate& up) {
  up.dl = root / "_github";
  up.archive = up.dl / (owner_repo_dir(up.repo) + ".update.qel");
  up.tag = "v" + up.latest;
  const std::string fetch_fail = "ADAPTER_UPDATE_FAIL:" + up.name + ": fetch: ";
  std::error_code ec;
  sfs::create_directories(up.dl, ec);
  if (ec) return std::unexpected(failed_update(fetch_fail + platform::error_text(ec)));
  auto bytes = download_release_asset(up.repo, up.tag, up.asset, up.gh, up.dl);
  if (!bytes) return std::unexpected(failed_update(fetch_fail + bytes.error()));
  if (auto w = platform::fs::write_file(up.archive, *bytes); !w)
    return std::unexpected(failed_update(fetch_fail + w.error().text));

  // Without a key the download is accepted as it is, and a line on the error output says so.
  if (!up.u.signing_key) {
    err_line("ADAPTER_UPDATE_UNSIGNED:" + up.name + ": no signing_key \u2014 trusting HTTPS + GitHub");
    return {};
  }
  auto checked = [&]() -> qel::Result<void, std::string> {
    if (auto key = client::update_verify::parse_public_key_hex(*up.u.signing_key); !key)
      return std::unexpected(key.error().text());
    // Read back from disk, so the bytes that are checked are those of the file that later steps
    // unpack.
    auto back = platform::fs::read_file(up.archive);
    if (!back) return std::unexpected(back.error().text);
    return check_release_signature(*up.u.signing_key, *back, up.repo, up.tag, up.asset, up.gh, up.dl);
  }();
  if (!checked) {
    // A rejected archive does not stay in the folder, where it would lie under the name that the
    // next update uses.
    up.drop_archive();
    return std::unexpected(failed_update("ADAPTER_UPDATE_REJECTED:" + up.name +
                                         ": signature verification failed: " + checked.error()));
  }
  err_line("ADAPTER_UPDATE_VERIFIED:" + up.name + ": signature OK");
  return {};
}

// Why the fetched release may not replace the installed one (a core too old for it, a
// manifest that does not load), read from a scratch copy; nothing when it may.
std::optional<std::string> floor_refusal(const ReleaseUpdate& up) {
  // A folder of its own beside the adapter, so the installed files are not touched while the
  // release is still being judged.
  const Path peek = with_extension(up.adapter_dir, "floor-peek");
  const std::string prefix = "could not verify the core-version floor: ";
  std::optional<std::string> reason;
  std::error_code ec;
  // The tests form one chain, in which each needs the one before: no manifest without unpacking,
  // no version without a loaded manifest. The first failure gives the reason and skips the rest.
  platform::fs::remove_tree_quietly(peek);
  sfs::create_directories(peek, ec);
  if (ec) {
    reason = prefix + platform::error_text(ec);
  } else if (auto s = stage_release_archive(up.archive, peek); !s) {
    // Not a floor question: the archive itself cannot be unpacked safely.
    reason = "could not unpack the release archive: " + s.error().display();
  } else if (auto text = runtime::manifest::read_manifest_file(peek / "manifest.toml"); !text) {
    reason = prefix + text.error().text;
  } else if (auto m = runtime::manifest::load_manifest(*text); !m) {
    reason = prefix + m.error().debug();
  } else if (!runtime::manifest::compare_dotted_versions(up.core_version, m->adapter.min_qel_core_version)) {
    reason = runtime::registry::RegistryError::with(runtime::registry::RegistryError::Kind::IncompatibleCore, up.name,
                                                    std::string(up.core_version), m->adapter.min_qel_core_version)
                 .display();
  } else if (auto k = runtime::manifest::check_substitution_keys(*m); !k) {
    reason = k.error().display();
  }
  // Comes after the whole chain, so the trial copy goes away for an accepted release as well as
  // for a refused one.
  platform::fs::remove_tree_quietly(peek);
  return reason;
}

// The fetched release put in the adapter's place (through the daemon while it is in use)
// and registered again.
qel::Result<runtime::registry::LoadedAdapter, UpdateOutcome> apply_release(const Path& root, const ReleaseUpdate& up) {
  std::error_code ec;
  sfs::create_directories(up.adapter_dir, ec);
  if (ec) {
    up.drop_archive();
    return std::unexpected(
        failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": create dest: " + platform::error_text(ec)));
  }
  // A service counts only while the daemon runs; a live endpoint counts by itself. Either one
  // sends the swap through the daemon.
  const bool live = (up.a.manifest.service && client::is_running()) || adapter_has_live_endpoint(up.name);
  qel::Result<void, std::string> staged;
  if (live) {
    err_line("ADAPTER_UPDATE_LIVE:" + up.name +
             ": live endpoint(s) or a supervised service \u2014 daemon-coordinated apply");
    staged = stage_via_daemon(up.archive, up.adapter_dir, up.name);
  } else {
    staged = stage_crc_swap(up.archive, up.adapter_dir);
  }
  // Both ways of staging have finished with the archive here, so it goes before the result is
  // looked at.
  up.drop_archive();
  if (!staged) return std::unexpected(failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": apply: " + staged.error()));
  // Must follow the swap, since it registers what is now in the folder. The result holds the new
  // manifest, which the post step then uses.
  auto re = runtime::registry::register_adapter_for_core(root, up.adapter_dir, now_ms(), up.core_version);
  if (!re)
    return std::unexpected(failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": re-register: " + re.error().display()));
  err_line("ADAPTER_UPDATE_DONE:" + re->record.name + " (re-registered)");
  report_adapter_service(re->manifest.service, re->record.name);
  // Called without a name, so a failure is reported even when no daemon is running.
  reconcile_adapter_serving();
  return std::move(*re);
}

// Fetched, checked against the core's floor, and applied: the adapter now in force.
qel::Result<runtime::registry::LoadedAdapter, UpdateOutcome> install_release(const Path& root, ReleaseUpdate& up,
                                                                             const std::string& installed) {
  err_line("ADAPTER_UPDATE:" + up.name + ": " + installed + " -> " + up.latest + " (fetching " + up.asset + " from " +
           up.repo + ")");
  // The order matters: the signature is checked during the fetch, before `floor_refusal` unpacks
  // the archive, and both come before the installed files change.
  QEL_TRY_VOID(fetch_release(root, up));
  if (auto reason = floor_refusal(up)) {
    up.drop_archive();
    err_line("ADAPTER_UPDATE_REFUSED:" + up.name + ": " + *reason);
    // `Refused` carries its reason and is kept apart from `Failed`: the release was fetched but
    // may not be installed here, and the old version stays.
    return std::unexpected(UpdateOutcome{UpdateOutcome::Kind::Refused, {}, {}, *reason});
  }
  return apply_release(root, up);
}

// Both sides hold an `UpdateOutcome`. The error side serves as the early exit for the steps, and
// the caller merges the two again.
qel::Result<UpdateOutcome, UpdateOutcome> update_from_release(const Path& root, ReleaseUpdate& up) {
  using K = UpdateOutcome::Kind;
  QEL_TRY_VOID(check_release_source(up));
  auto tag = latest_release_tag(up.repo, up.gh);
  if (!tag) return std::unexpected(failed_update("ADAPTER_UPDATE_FAIL:" + up.name + ": latest release: " + tag.error()));
  // Takes off one leading `v` for the comparison, so `v1.4.0` becomes `1.4.0`; `fetch_release`
  // puts the letter back to form the tag.
  up.latest = tag->starts_with('v') ? tag->substr(1) : *tag;
  const std::string installed = up.a.manifest.adapter.version;
  // Equal or lower means up to date, so an installed `1.5.0` is not taken back to a latest release
  // `1.4.0`.
  if (compare_versions(up.latest, installed) <= 0) {
    err_line("ADAPTER_UPDATE_UPTODATE:" + up.name + ": installed " + installed + ", latest " + up.latest);
    // If the post step fails, the outcome is `Failed` even though the adapter itself is current.
    if (!run_post_update_step(up.a.manifest, up.name, false, installed, installed, up.adapter_dir))
      return UpdateOutcome{K::Failed, {}, {}, {}};
    return UpdateOutcome{K::UpToDate, {}, installed, {}};
  }
  QEL_TRY(fresh, install_release(root, up, installed));
  // Uses the manifest of the new release, so its post command and message apply and not those of
  // the version just replaced.
  if (!run_post_update_step(fresh.manifest, up.name, true, installed, up.latest, up.adapter_dir))
    return UpdateOutcome{K::Failed, {}, {}, {}};
  return UpdateOutcome{K::Updated, installed, up.latest, {}};
}

}  // namespace

// The manifest must have an `[update]` section: it is dereferenced below without a test.
UpdateOutcome update_release_adapter(const Path& root, const runtime::registry::LoadedAdapter& a,
                                     std::string_view core_version) {
  ReleaseUpdate up{a, *a.manifest.update, core_version, a.record.name, a.record.source_dir};
  auto outcome = update_from_release(root, up);
  // Joins success and early exit into the one outcome that callers see.
  return outcome ? *outcome : outcome.error();
}

}  // namespace qel::cli::adapter

// `qel adapter add`: register an adapter from a local path or from GitHub.
#include "cli/core/enum_names.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/output.hpp"
#include "cli/commands/adapter/adapter_common.hpp"
#include "cli/commands/adapter/release.hpp"
#include "cli/commands/adapter/service_report.hpp"
#include "cli/core/record_routines.hpp"
#include "cli/args/prompt.hpp"
#include "platform/fs/fs.hpp"
#include "runtime/launch/bounded.hpp"

#include <vector>
#include <cstdlib>
#include <system_error>

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterAdd>& verb_form(std::type_identity<AdapterAdd>) {
  static const auto f = argparse::form<AdapterAdd>(
      argparse::cmd("add").about(
          "Register an adapter from a local path (a dir holding `manifest.toml`, or the manifest file itself) or "
          "from GitHub (`--github user/repo`, cloned under `adapters/_github/`). Manifest-first: an invalid "
          "manifest registers nothing. Install is the first update — the declared `[update]` avenue is conducted "
          "once after recording"),
      {
          Arg::pos("path", 1, &AdapterAdd::path).help("Local manifest source (omit when using --github or --release)"),
          Arg::opt("github", &AdapterAdd::github)
              .help("GitHub source `user/repo` — shallow-clone the repo and register the clone root. Manifest-first, "
                    "then install via the declared `[update]` avenue"),
          Arg::opt("release", &AdapterAdd::release)
              .help(
                  "GitHub release source `user/repo` — fetch the adapter archive asset from the release and register "
                  "it: ships built binaries, source-free and versioned (the pattern for a monorepo whose adapter is a "
                  "subdir)"),
          Arg::opt("tag", &AdapterAdd::tag).help("Release tag for --release (default: the latest release)"),
          Arg::opt("asset", &AdapterAdd::asset)
              .help("Release asset name for --release (default: adapter.qel — a tar archive whose root holds "
                    "manifest.toml + strings/ + binaries)"),
          Arg::flag("gh", &AdapterAdd::gh)
              .conflicts({"https"})
              .help("Force the `gh` CLI transport for --release (the private-repo path; gh honors OAuth + "
                    "GH_TOKEN, so qel custodies no token). Mutually exclusive with --https. Default: auto (gh when "
                    "installed+authed, else HTTPS)"),
          Arg::flag("https", &AdapterAdd::https)
              .help("Force direct HTTPS transport for --release (public repos). Mutually exclusive with --gh. Default: "
                    "auto"),
      });
  return f;
}

namespace {

// The non-blank lines of what git wrote, at most a few.
std::vector<std::string> git_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size() && out.size() < 8) {
    auto end = text.find('\n', at);
    std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
    if (l.find_first_not_of(" \t") != std::string::npos) out.push_back(l);
  }
  return out;
}

// Install is the first update: what the declared [update] avenue allows at add time.
int install_step(const runtime::registry::LoadedAdapter& a) {
  using runtime::manifest::UpdateAvenue;
  const auto& name = a.record.name;
  const auto& u = a.manifest.update;
  if (!u) {
    adapter::err_line("ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)");
    return 0;
  }
  auto pending = [&](std::string_view what) {
    adapter::err_line("ADAPTER_INSTALL_PENDING:" + name + ": " + std::string(what));
    return 0;
  };
  const std::string again = "then run `qel adapter add` again";
  switch (u->avenue) {
    case UpdateAvenue::Delegated:
      if (!u->self_verifies)
        return pending("its install command was not run: the manifest's [update] does not say the command "
                       "verifies what it installs (self_verifies); set it when it does, " + again);
      if (!u->command)
        return pending("its [update] names no install command, so nothing was installed; add one, " + again);
      if (adapter::run_adapter_step("INSTALL", *u->command)) return 1;
      return adapter::adapter_post_install(a);
    case UpdateAvenue::FilePull:
      // No payload rides along with a registration from the command line.
      if (!u->signing_key)
        return pending("its [update] names no signing key, so no file it pulls can be checked or installed; add "
                       "signing_key, " + again);
      return pending("registered; its files are not pulled at registration and come from its repo when it is "
                     "updated");
    case UpdateAvenue::GhRelease:
      return pending("registered as it is; newer releases of it come with `qel adapter update " + name + "`");
  }
  return 0;
}

// Shallow clone into a staging sibling, then swap it in for dest. Exit code on failure.
qel::Result<void, int> clone_into(const std::filesystem::path& root, const std::string& repo,
                                  const std::filesystem::path& dest) {
  namespace sfs = std::filesystem;
  using namespace std::chrono_literals;
  const sfs::path gh_dir = root / "_github";
  const sfs::path staging = gh_dir / (dashes_for_separators(repo) + ".staging");
  std::error_code ec;
  sfs::remove_all(staging, ec);
  sfs::create_directories(gh_dir, ec);
  if (ec) {
    adapter::err_line("ADAPTER_CLONE_FAIL: create " + gh_dir.string() + ": " + platform::from_errno(ec.value()).text);
    return std::unexpected(1);
  }
  // Never stop to ask for credentials: a private repository fails the clone instead.
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  auto r = runtime::invoke_bounded("git clone --depth 1 \"{url}\" \"{dest}\"",
                                   {{"url", adapter::github_web_origin() + "/" + repo + ".git"},
                                    {"dest", staging.string()}},
                                   300s);
  auto drop = [&] { sfs::remove_all(staging, ec); };
  if (!r) {
    drop();
    adapter::err_line("ADAPTER_CLONE_FAIL: " + r.error().text());
    return std::unexpected(1);
  }
  if (r->code() != 0u) {
    drop();
    adapter::err_line("ADAPTER_CLONE_FAIL: git exit " + runtime::exit_code_debug(r->code()));
    // git's own words say why (no such repository, no network, no access): kept, indented.
    for (const auto& l : git_lines(r->stderr_text)) adapter::err_line("  git: " + l);
    return std::unexpected(1);
  }
  if (sfs::exists(sfs::symlink_status(dest, ec))) {
    sfs::remove_all(dest, ec);
    if (ec) {
      const auto text = platform::from_errno(ec.value()).text;
      drop();
      adapter::err_line("ADAPTER_CLONE_FAIL: replace " + dest.string() + ": " + text);
      return std::unexpected(1);
    }
  }
  sfs::rename(staging, dest, ec);
  if (ec) {
    const auto text = platform::from_errno(ec.value()).text;
    drop();
    adapter::err_line("ADAPTER_CLONE_FAIL: swap into place: " + text);
    return std::unexpected(1);
  }
  return {};
}

}  // namespace

int verb_run(const AdapterAdd& c, const Invocation&) {
  const int sources = int(c.path.has_value()) + int(c.github.has_value()) + int(c.release.has_value());
  if (sources != 1) {
    adapter::err_line("ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release");
    return 2;
  }
  const auto root = adapter::adapters_root();
  std::filesystem::path source;
  // A release fetched by this add into a place of its own, removed again if refused.
  std::optional<std::filesystem::path> fetched;
  if (c.path) {
    source = *c.path;
  } else {
    const std::string repo = c.github ? *c.github : *c.release;
    // The repository names a directory under the adapters root that is replaced
    // whole, so only a plain owner/name is taken.
    if (!adapter::valid_repo(repo)) {
      adapter::err_line(std::string("ADAPTER_BAD_ARGS: ") + (c.github ? "--github" : "--release") +
                        " takes owner/repo (letters, digits, '.', '_', '-'), not '" + repo + "'");
      return 2;
    }
    const std::string asset = c.asset.value_or("adapter.qel");
    if (c.release && !adapter::valid_asset(asset)) {
      adapter::err_line("ADAPTER_BAD_ARGS: --asset takes a plain file name, not '" + asset + "'");
      return 2;
    }
    if (c.release && c.tag && (c.tag->empty() || c.tag->front() == '-')) {
      adapter::err_line("ADAPTER_BAD_ARGS: --tag takes a release tag, not '" + *c.tag + "'");
      return 2;
    }
    const auto dest = root / "_github" / dashes_for_separators(repo);
    const auto active = runtime::registry::load_all_adapters(root);
    if (const auto* a = adapter::find_by_dir(active, dest)) {
      const auto& n = a->record.name;
      proto::oneline::emit("ADAPTER_ADD_ALREADY_REGISTERED:" + n + ": already installed at " + dest.string() + ".");
      proto::oneline::emit("Use `qel adapter update " + n + "` to refresh it in place (safe stage-then-swap),");
      proto::oneline::emit("or `qel adapter remove " + n + "` then re-add to replace it.");
      return 2;
    }
    if (c.github) {
      if (auto cl = clone_into(root, repo, dest); !cl) return cl.error();
      source = dest;
    } else {
      using runtime::manifest::Transport;
      const Transport t = c.https ? Transport::Https : c.gh ? Transport::Gh : Transport::Auto;
      std::error_code ec;
      const bool fresh = !std::filesystem::exists(dest, ec);
      auto got = adapter::fetch_adapter_release(root, repo, c.tag, asset, t);
      if (!got) return 1;
      source = *got;
      if (fresh) fetched = source;
    }
  }
  auto a = runtime::registry::register_adapter(root, source, adapter::now_ms());
  if (!a) {
    if (fetched) platform::fs::remove_tree_quietly(*fetched);
    adapter::err_line("ADAPTER_ADD_FAIL: " + a.error().display());
    return 1;
  }
  adapter::err_line("ADAPTER_ADD:" + a->record.name + ":" + std::string(display_name(a->record.kind)) + ":" +
                    std::string(display_name(a->record.mode)) + " (registered)");
  adapter::report_adapter_service(a->manifest.service, a->record.name);
  adapter::reconcile_adapter_serving(a->record.name);
  return install_step(*a);
}

}  // namespace qel::cli

// `qel adapter add`: register an adapter from a local path or from GitHub.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"
#include "cli/commands/adapter/adapter_common.hpp"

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

std::string kind_name(runtime::manifest::AdapterKind k) {
  return k == runtime::manifest::AdapterKind::Harness ? "Harness" : "Shell";
}
std::string mode_name(runtime::registry::RecordMode m) {
  return m == runtime::registry::RecordMode::Copy ? "Copy" : "Pointer";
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
  auto pending = [&](std::string_view reason) {
    adapter::err_line("ADAPTER_INSTALL_PENDING:" + name + ": " + std::string(reason) +
                      " (payload rides the update engine)");
    return 0;
  };
  switch (u->avenue) {
    case UpdateAvenue::Delegated:
      if (!u->self_verifies) return pending("UnverifiableDelegated");
      if (!u->command) return pending("DelegatedMissingCommand");
      if (adapter::run_adapter_step("INSTALL", *u->command)) return 1;
      return adapter::adapter_post_install(a);
    case UpdateAvenue::FilePull:
      // No payload rides along with a registration from the command line.
      return pending(u->signing_key ? "NoPayload" : "FilePullMissingKey");
    case UpdateAvenue::GhRelease: return pending("GhReleaseManaged");
  }
  return 0;
}

}  // namespace

int verb_run(const AdapterAdd& c, const Invocation&) {
  const int sources = int(c.path.has_value()) + int(c.github.has_value()) + int(c.release.has_value());
  if (sources != 1) {
    adapter::err_line("ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release");
    return 2;
  }
  if (!c.path) return not_provided_yet(c.github ? "adapter add --github" : "adapter add --release");
  const auto root = adapter::adapters_root();
  auto a = runtime::registry::register_adapter(root, *c.path, adapter::now_ms());
  if (!a) {
    adapter::err_line("ADAPTER_ADD_FAIL: " + a.error().display());
    return 1;
  }
  adapter::err_line("ADAPTER_ADD:" + a->record.name + ":" + kind_name(a->record.kind) + ":" +
                    mode_name(a->record.mode) + " (registered)");
  return install_step(*a);
}

}  // namespace qel::cli

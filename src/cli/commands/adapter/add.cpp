// `qel adapter add`: register an adapter from a local path or from GitHub.
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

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

int verb_run(const AdapterAdd&, const Invocation&) { return not_provided_yet("adapter add"); }

}  // namespace qel::cli

// `qel adapter digest-proof`: prove an adapter's `[digest]` extractor against a real log sample.
#include "cli/commands/adapter/adapter_args.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<AdapterDigestProof>& verb_form(std::type_identity<AdapterDigestProof>) {
  static const auto f = argparse::form<AdapterDigestProof>(
      argparse::cmd("digest-proof")
          .about("Prove an adapter's `[digest]` extractor against a real log sample. Runs the declared extractor "
                 "over `--sample <log>` (or the declared source) and prints the parsed contract records, the "
                 "rendered digest, and **every dropped line with its reason** — the author-time answer to \"`qel "
                 "endpoint digest` returns nothing\" (no silent empty). Exit 1 if any line drops or nothing parses"),
      {
          Arg::pos("option", 1, &AdapterDigestProof::option)
              .required()
              .help("`<adapter>` or `<adapter>:<profile>` (must declare `[digest]`)"),
          Arg::opt("sample", &AdapterDigestProof::sample)
              .help("A real session-log sample to run the extractor over (recommended)"),
          Arg::opt("session", &AdapterDigestProof::session)
              .help("The `{session_id}` to fill into the extractor command (the daemon fills the live one at runtime). "
                    "Defaults to a placeholder so a `{session_id}`-templated extractor — the published shape — proofs; "
                    "pin a real id when the file the extractor locates depends on it"),
          Arg::opt("dir", &AdapterDigestProof::dir)
              .help("Proof against an on-disk install **dir** instead of the registered adapter: binaries resolve in "
                    "this dir before PATH (the same resolution the daemon uses) and the manifest defaults to "
                    "`<dir>/manifest.toml`. No full extracted install needed — proof a DEV binary from its build dir"),
          Arg::opt("manifest", &AdapterDigestProof::manifest).help(adapter::manifest_help),
      });
  return f;
}

int verb_run(const AdapterDigestProof&, const Invocation&) { return not_provided_yet("adapter digest-proof"); }

}  // namespace qel::cli

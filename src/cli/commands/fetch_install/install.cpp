// `qel install`: place this binary onto the node.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<Install>& verb_form(std::type_identity<Install>) {
  static const auto f = argparse::form<Install>(
      argparse::cmd("install")
          .about("Self-install this binary onto the node (the bootstrap path)")
          .more("Run it from a downloaded release binary: it places itself at the canonical install dir, "
                "registers that dir on your user PATH, and refuses a binary built for another platform. "
                "First-run identity and daemon start happen on the first normal invocation, as always. "
                "Non-interactive and idempotent — re-running is safe."),
      {
          Arg::opt("dir", &Install::dir)
              .parser(argparse::path_parser)
              .help("Install dir override (default: the qel home's bin dir)"),
          Arg::flag("no_path", &Install::no_path).help("Skip user-PATH registration"),
          Arg::opt("expect_sha256", &Install::expect_sha256)
              .value_name("HEX")
              .help("Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap listener "
                    "prints. The hash of what you downloaded is printed BEFORE it is compared, so an operator "
                    "can read both"),
          Arg::opt("release_json", &Install::release_json)
              .value_name("PATH")
              .parser(argparse::path_parser)
              .help("The `.release.json` provenance sidecar downloaded beside the binary. Its signature and "
                    "this platform's digest are re-verified against THIS binary's built-in release keys before "
                    "anything is written"),
      });
  return f;
}

int verb_run(const Install&, const Invocation&) { return not_provided_yet("install"); }

}  // namespace qel::cli

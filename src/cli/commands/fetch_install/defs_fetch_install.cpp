/*
 * Fills in the argument lists of the fetch and install commands on definitions that the caller
 * owns. The arguments are identified by name alone and are not bound to struct members, so the
 * compiler cannot tie a name to the field that receives it.
 */
#include "cli/commands/fetch_install/defs_fetch_install.hpp"

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;

// Assigning args replaces whatever list the definition held. Only the url is required.
void define_fetch(CmdDef& fetch) {
  fetch.args = {
      Arg::pos("url", 1).required().help("A full node-prefixed URL, or the `<node>/f/<name>` shorthand"),
      Arg::pos("dest", 2)
          .parser(argparse::path_parser)
          .help("Where to write it; defaults to the served name in this directory"),
      Arg::flag("force").help("Overwrite an existing destination"),
  };
}

// No argument here is required, so a bare `install` parses. The two path options go through
// path_parser, while expect_sha256 is taken as plain text with no check of its length or digits at
// this point.
void define_install(CmdDef& install) {
  install.args = {
      Arg::opt("dir").parser(argparse::path_parser).help("Install dir override (default: the qel home's bin dir)"),
      Arg::flag("no_path").help("Skip user-PATH registration"),
      Arg::opt("expect_sha256")
          .value_name("HEX")
          .help("Refuse unless THESE bytes hash to this sha256 — the anchor the LAN bootstrap listener prints. The "
                "hash of what you downloaded is printed BEFORE it is compared, so an operator can read both"),
      Arg::opt("release_json")
          .value_name("PATH")
          .parser(argparse::path_parser)
          .help("The `.release.json` provenance sidecar downloaded beside the binary. Its signature and this "
                "platform's digest are re-verified against THIS binary's built-in release keys before anything is "
                "written"),
  };
}

}  // namespace qel::cli::defs

#include "cli/commands/rc_go/defs_rc_go.hpp"

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;

void define_rc(CmdDef& rc) {
  rc.args = {
      Arg::pos("id", 1).required().help("The endpoint id whose broker-held session to attach"),
      Arg::flag("view").conflicts({"take"}).help("Read-only: render output, forward no input"),
      Arg::flag("take").help(
          "Take control: kick the current controller (a loud notice to them) and drive. Use on an endpoint another "
          "node controls"),
      Arg::opt("code")
          .help("The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing "
                "over its controls")
          .long_help(
              "The current six-digit code for the endpoint's subnet, when the endpoint asks for one before handing "
              "over its controls.\n\n"
              "The engine room is the one that does. Either the subnet's member code or its admin code is accepted. "
              "Wrong codes are rate-limited and, repeated, raise a notification. Omit it to be prompted interactively "
              "(Esc cancels) — preferred where possible, since a code passed on the command line is readable by other "
              "processes on this machine while it is still valid."),
  };
}

void define_go(CmdDef& go) {
  go.args = {
      Arg::pos("id", 1).required().help("The endpoint id to be taken to"),
  };
}

}  // namespace qel::cli::defs

// `qel rc <id>`: attach this terminal to an endpoint's hosted session.
#include "cli/commands/rc_go/cmd_rc_go.hpp"
#include "cli/core/commands.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<Rc>& verb_form(std::type_identity<Rc>) {
  static const auto f = argparse::form<Rc>(
      argparse::cmd("rc")
          .about("Attach a local terminal to a broker-held endpoint PTY")
          .more("Connects to a session qel hosts, on this node or another, and drives it as a terminal. Detach "
                "with the "
                "**ctrl-b** prefix then `d` (`ctrl-b ctrl-b` sends a literal ctrl-b); detaching leaves the "
                "session running on the broker. `--view` watches read-only."),
      {
          Arg::pos("id", 1, &Rc::id).required().help("The endpoint id whose broker-held session to attach"),
          Arg::flag("view", &Rc::view).conflicts({"take"}).help("Read-only: render output, forward no input"),
          Arg::flag("take", &Rc::take)
              .help("Take control: kick the current controller (a loud notice to them) and drive. Use on an "
                    "endpoint another node controls"),
          Arg::opt("code", &Rc::code)
              .help("The current six-digit code for the endpoint's subnet, when the endpoint asks for one before "
                    "handing over its controls")
              .long_help("The current six-digit code for the endpoint's subnet, when the endpoint asks for one before "
                         "handing over its controls.\n\n"
                         "The engine room is the one that does. Either the subnet's member code or its admin code is "
                         "accepted. Wrong codes are rate-limited and, repeated, raise a notification. Omit it to be "
                         "prompted interactively (Esc cancels) — preferred where possible, since a code passed on the "
                         "command line is readable by other processes on this machine while it is still valid."),
      });
  return f;
}

int verb_run(const Rc& r, const Invocation&) { return run_rc(r); }

}  // namespace qel::cli

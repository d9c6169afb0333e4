// `qel ring <target>`: send and wait for the reply.
#include "cli/commands/send/cmd_ring.hpp"
#include "cli/core/commands.hpp"

namespace qel::cli {

using argparse::Arg;

// Each Arg names the Ring member it fills. The default "30" has no suffix and so follows the
// bare-number rule in the help text: 30 minutes, whereas `90s` is a minute and a half. Changing
// the default's unit means writing the suffix.
const argparse::Form<Ring>& verb_form(std::type_identity<Ring>) {
  static const auto f = argparse::form<Ring>(
      argparse::cmd("ring")
          .about("Send and block for a reply (body read from stdin)")
          .more("The reply body is printed to stdout; gives up after --timeout."),
      {
          Arg::pos("target", 1, &Ring::target).required().help("Target perch id"),
          Arg::opt("from", &Ring::from).help("Sender id (auto-detected from session if omitted)"),
          Arg::opt("timeout", &Ring::timeout)
              .parser(argparse::duration_parser)
              .default_value("30")
              .help("How long to wait for a reply before giving up. A bare number is MINUTES (an agent answers "
                    "on agent time); an explicit `s` or `m` suffix sets the unit, so `90s` and `2m` both work"),
      });
  return f;
}

// The Invocation is left unnamed because nothing in it, such as `json`, affects this verb.
int verb_run(const Ring& r, const Invocation&) { return cmd_ring(r); }

}  // namespace qel::cli

// `qel endpoint stop`: stop an endpoint outright (spool and history preserved).
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// Unlike `shutdown`, the id is required here: a bare `stop` is rejected by the parser instead of
// falling back to the caller's own session.
const argparse::Form<EndpointStop>& verb_form(std::type_identity<EndpointStop>) {
  static const auto f = argparse::form<EndpointStop>(
      argparse::cmd("stop")
          .about("Stop an endpoint outright (spool and history preserved)")
          .more("Ends the session without waiting for it to respond — the way out of a session that has hung. No "
                "final context save is taken, so prefer `shutdown` when the session is still answering. The "
                "endpoint's spool and history are kept, and it can be started again afterwards."),
      {Arg::pos("id", 1, &EndpointStop::id).required().help("Perch id to stop")});
  return f;
}

// Shares its header with `shutdown` but calls a separate function, so a change to one path does
// not by itself change the other.
int verb_run(const EndpointStop& c, const Invocation&) { return cmd_endpoint_stop(c.id); }

}  // namespace qel::cli

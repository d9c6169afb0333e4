// `qel endpoint shutdown`: gracefully shut down an agent's own endpoint.
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// The id is not marked required, so a bare `shutdown` still parses.
const argparse::Form<EndpointShutdown>& verb_form(std::type_identity<EndpointShutdown>) {
  static const auto f = argparse::form<EndpointShutdown>(
      argparse::cmd("shutdown")
          .about("Gracefully shut down an agent's own endpoint")
          .more("The final context save fires and persistent shells cascade offline first; the session is then "
                "ended and the endpoint reports suspended. The preferred way to stop an endpoint — `stop` is the "
                "escalation for a session that has stopped responding."),
      {Arg::pos("id", 1, &EndpointShutdown::id).help("The endpoint id (defaults to the session's own perch)")});
  return f;
}

// The id is handed on as parsed, given or not. Choosing the session's own perch when it is absent
// is left to cmd_endpoint_shutdown, so a new caller of that function must expect the missing case
// too.
int verb_run(const EndpointShutdown& c, const Invocation&) { return cmd_endpoint_shutdown(c.id); }

}  // namespace qel::cli

// `qel endpoint wake`: wake a resting endpoint in place.
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// The id is required and may be qualified as `id@node`; the form does not take the two parts
// apart.
const argparse::Form<EndpointWake>& verb_form(std::type_identity<EndpointWake>) {
  static const auto f = argparse::form<EndpointWake>(
      argparse::cmd("wake")
          .about("Wake a resting endpoint in place")
          .more("Re-activates the existing seat (state's already there — no fresh spawn), resurfaces undismissed "
                "notifications, and requests an immediate context freshness pull from trusted peers. Accepts a "
                "qualified `id@node` for an instance on a paired peer. The siblings are **start** (a NEW session "
                "on an endpoint that is offline) and **resume** (its latest session back). On an endpoint whose "
                "session has ended (after `endpoint stop`) wake only clears the rest state and nothing runs again: "
                "`qel go <id>` brings it up."),
      {Arg::pos("id", 1, &EndpointWake::id).required().help(qualified_id_help)});
  return f;
}

// The counterpart of `suspend`: the same function with the opposite RestKind and its own status
// word. A change to endpoint_rest_verb therefore affects both verbs, for local and qualified ids
// alike, and the kind and the word have to be kept in step in each caller.
int verb_run(const EndpointWake& c, const Invocation&) { return endpoint_rest_verb(c.id, RestKind::Wake, "WOKE", true); }

}  // namespace qel::cli

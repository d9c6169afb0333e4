// `qel endpoint suspend`: rest an endpoint cold (the suspend edge).
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

using argparse::Arg;

// The id's help text is the shared qualified_id_help, which `wake` uses as well, so an edit to it
// shows up in both verbs.
const argparse::Form<EndpointSuspend>& verb_form(std::type_identity<EndpointSuspend>) {
  static const auto f = argparse::form<EndpointSuspend>(
      argparse::cmd("suspend")
          .about("Rest an endpoint cold (the suspend edge)")
          .more("The resting state machine's suspend edge. From dormant — or straight from active, in which case "
                "the final context save still fires first. Accepts a qualified `id@node` to suspend an instance on "
                "a paired peer. Only the rest state changes and the endpoint's shells close: a session that is running "
                "keeps running (`endpoint list` still shows it ONLINE), and `endpoint stop` is what ends it."),
      {Arg::pos("id", 1, &EndpointSuspend::id).required().help(qualified_id_help)});
  return f;
}

// Suspend and wake run through the same endpoint_rest_verb. RestKind selects the edge, and the id,
// with any `@node` part, is passed on unsplit.
int verb_run(const EndpointSuspend& c, const Invocation&) { return endpoint_rest_verb(c.id, RestKind::Suspend, "SUSPENDED", true); }

}  // namespace qel::cli

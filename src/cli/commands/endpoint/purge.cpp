// `qel endpoint purge`: permanently remove an endpoint and every record keyed on it.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointPurge>& verb_form(std::type_identity<EndpointPurge>) {
  static const auto f = argparse::form<EndpointPurge>(
      argparse::cmd("purge")
          .about("Permanently remove an endpoint and every record keyed on it")
          .more("Deletes the perch tree (including its nested companion/worker perches and shells), the registry "
                "address, the endpoint's context branches, and its node-local trust rows. Local only. "
                "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
                "stop-then-purge. Irreversible; confirms interactively unless `--yes`."),
      {
          Arg::pos("id", 1, &EndpointPurge::id).required().help("The endpoint id to remove"),
          Arg::flag("yes", &EndpointPurge::yes).help("Skip the interactive confirmation (for scripts / CI)"),
          Arg::flag("force", &EndpointPurge::force).help("Stop the endpoint first if it is online, then purge"),
      });
  return f;
}

int verb_run(const EndpointPurge&, const Invocation&) { return not_provided_yet("endpoint purge"); }

}  // namespace qel::cli

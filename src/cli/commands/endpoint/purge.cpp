// `qel endpoint purge`: permanently remove an endpoint and every record keyed on it.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;
using R = EndpointPurge;

const argparse::Form<R>& verb_form(std::type_identity<R>) {
  static const auto f = argparse::form<R>(
      argparse::cmd("purge")
          .about("Permanently remove an endpoint and every record keyed on it")
          .more("Deletes the perch tree (including its nested companion/worker perches and shells), the registry "
                "address, the endpoint's context branches, and its node-local trust rows. Local only. "
                "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
                "stop-then-purge. Irreversible; confirms interactively unless `--yes`."),
      {
          Arg::pos("id", 1, &R::id).required().help("The endpoint id to remove"),
          Arg::flag("yes", &R::yes).help("Skip the interactive confirmation (for scripts / CI)"),
          Arg::flag("force", &R::force).help("Stop the endpoint first if it is online, then purge"),
      });
  return f;
}

int verb_run(const R&, const Invocation&) { return not_provided_yet("endpoint purge"); }

}  // namespace qel::cli

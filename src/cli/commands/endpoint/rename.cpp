// `qel endpoint rename`: rename an endpoint's logical id across its on-disk state.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointRename>& verb_form(std::type_identity<EndpointRename>) {
  static const auto f = argparse::form<EndpointRename>(
      argparse::cmd("rename")
          .about("Rename an endpoint's logical id across its on-disk state")
          .more("Rippled everywhere the id appears: the endpoint's perch dir, its nested companion/worker perches, "
                "and every record naming it. Refuses while the perch is live (stop it first)."),
      {
          Arg::pos("old_id", 1, &EndpointRename::old_id).required().help("The endpoint's current (bare) id"),
          Arg::pos("new_id", 2, &EndpointRename::new_id)
              .required()
              .help("The new (bare) id — charset-validated; `:`/`@` are reserved"),
      });
  return f;
}

int verb_run(const EndpointRename&, const Invocation&) { return not_provided_yet("endpoint rename"); }

}  // namespace qel::cli

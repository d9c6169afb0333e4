// `qel endpoint monic add`: write a monic this endpoint does not hold yet.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/commands/endpoint/monic/write_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

const argparse::Form<MonicAdd>& verb_form(std::type_identity<MonicAdd>) {
  static const auto f = argparse::form<MonicAdd>(
      argparse::cmd("add")
          .about("Write a monic this endpoint does not hold yet")
          .more("The body is read from stdin. Refuses when the id is already taken — replacing an existing monic "
                "is `update`, so a typo'd id or a re-run script cannot quietly change one.")
          .more("Pass --batch to write several at once from one stdin payload instead."),
      monic_write_args<MonicAdd>("The id of the monic to write", "The trigger set: " + monic_triggers_example));
  return f;
}

int verb_run(const MonicAdd&, const Invocation&) { return not_provided_yet("endpoint monic add"); }

}  // namespace qel::cli

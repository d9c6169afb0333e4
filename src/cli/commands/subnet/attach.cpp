// `qel subnet attach`: resume serving a detached subnet.
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetAttach>& verb_form(std::type_identity<SubnetAttach>) {
  static const auto f = argparse::form<SubnetAttach>(
      argparse::cmd("attach")
          .about("Resume serving a detached subnet")
          .more("Advertising + connecting restart within one pump cadence."),
      {
          Arg::pos("name", 1, &SubnetAttach::name).required().help("The held subnet to serve again"),
          Arg::flag("save", &SubnetAttach::save).help("Also persist as the startup default (survives daemon restarts)"),
      });
  return f;
}

int verb_run(const SubnetAttach&, const Invocation&) { return not_provided_yet("subnet attach"); }

}  // namespace qel::cli

// `qel endpoint description show`: a local endpoint's authored blurb.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<DescriptionShow>& verb_form(std::type_identity<DescriptionShow>) {
  static const auto f = argparse::form<DescriptionShow>(
      argparse::cmd("show").about("Show a local endpoint's authored blurb (the bare `description` view)"),
      {
          Arg::pos("id", 1, &DescriptionShow::id).help("The local endpoint id (auto-detected if omitted)"),
      });
  return f;
}

int verb_run(const DescriptionShow&, const Invocation&) { return not_provided_yet("endpoint description show"); }

}  // namespace qel::cli

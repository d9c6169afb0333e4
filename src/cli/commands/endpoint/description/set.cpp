// `qel endpoint description set`: author this endpoint's blurb.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<DescriptionSet>& verb_form(std::type_identity<DescriptionSet>) {
  static const auto f = argparse::form<DescriptionSet>(
      argparse::cmd("set").about(
          "Author this endpoint's blurb (the agent refines its own at runtime; an empty string clears it "
          "back to the node-config seed)"),
      {
          Arg::pos("text", 1, &DescriptionSet::text).required().help("The blurb text (\"\" clears)"),
          Arg::opt("id", &DescriptionSet::id).help(local_endpoint_id_help),
      });
  return f;
}

int verb_run(const DescriptionSet&, const Invocation&) { return not_provided_yet("endpoint description set"); }

}  // namespace qel::cli

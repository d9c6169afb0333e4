// `qel endpoint trust-warning set`: replace the advisory part of the warning.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<TrustWarningSet>& verb_form(std::type_identity<TrustWarningSet>) {
  static const auto f = argparse::form<TrustWarningSet>(
      argparse::cmd("set")
          .about("Replace the advisory with your own text (needs an elevated process)")
          .more("Your text takes the place of the advice paragraph only. The line naming who reached the endpoint, "
                "the line saying no note is held about them, and the line saying how to classify them are always "
                "written by qel, so an override changes what the agent is cautioned about and can never hide who "
                "is knocking."),
      {
          Arg::pos("text", 1, &TrustWarningSet::text).required().help("The advisory to give instead of the default"),
          Arg::opt("owner", &TrustWarningSet::owner)
              .help("Whose warning to change (auto-detected from the session if omitted)"),
      });
  return f;
}

int verb_run(const TrustWarningSet&, const Invocation&) { return not_provided_yet("endpoint trust-warning set"); }

}  // namespace qel::cli

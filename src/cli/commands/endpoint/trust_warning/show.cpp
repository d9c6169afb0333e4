// `qel endpoint trust-warning show`: the warning as this endpoint would be given it.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<TrustWarningShow>& verb_form(std::type_identity<TrustWarningShow>) {
  static const auto f = argparse::form<TrustWarningShow>(
      argparse::cmd("show")
          .about("Show the warning this endpoint would be given, as it would read")
          .more("Never gated: what an agent is told about strangers is exactly the thing worth being able to "
                "audit, whoever is asking."),
      {
          Arg::opt("owner", &TrustWarningShow::owner)
              .help("Whose warning to show (auto-detected from the session if omitted)"),
      });
  return f;
}

int verb_run(const TrustWarningShow&, const Invocation&) { return not_provided_yet("endpoint trust-warning show"); }

}  // namespace qel::cli

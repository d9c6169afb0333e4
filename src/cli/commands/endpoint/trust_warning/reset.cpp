// `qel endpoint trust-warning reset`: back to the default advisory.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<TrustWarningReset>& verb_form(std::type_identity<TrustWarningReset>) {
  static const auto f = argparse::form<TrustWarningReset>(
      argparse::cmd("reset").about("Withdraw the custom advisory, restoring the default (needs elevation)"),
      {
          Arg::opt("owner", &TrustWarningReset::owner)
              .help("Whose warning to restore (auto-detected from the session if omitted)"),
      });
  return f;
}

int verb_run(const TrustWarningReset&, const Invocation&) { return not_provided_yet("endpoint trust-warning reset"); }

}  // namespace qel::cli

// `qel endpoint trust-warning reset`: back to the default advisory.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "store/trust/trust_warn.hpp"

namespace qel::cli {

using argparse::Arg;

// The owner is optional at parse time; trust_warning_owner settles it when the verb runs.
const argparse::Form<TrustWarningReset>& verb_form(std::type_identity<TrustWarningReset>) {
  static const auto f = argparse::form<TrustWarningReset>(
      argparse::cmd("reset").about("Withdraw the custom advisory, restoring the default (needs elevation)"),
      {
          Arg::opt("owner", &TrustWarningReset::owner)
              .help("Whose warning to restore (auto-detected from the session if omitted)"),
      });
  return f;
}

// The owner is resolved before the elevation check because the refusal message names it. Both
// helpers print their own message, so this function only has to return the exit code.
int verb_run(const TrustWarningReset& c, const Invocation&) {
  auto owner = trust_warning_owner(c.owner);
  if (!owner) return 1;
  if (auto refused = trust_warning_needs_elevation(*owner, "reset")) return *refused;
  // The result has three outcomes: an error exits 1, true means an override was removed, and false
  // means there was none. The last two differ only in wording and both exit 0, so repeating a
  // reset is harmless.
  auto removed = store::trustwarn::reset_override(*owner);
  if (!removed) {
    proto::oneline::emit("TRUST_WARNING_FAIL:" + *owner + ": " + removed.error().text);
    return 1;
  }
  print_stdout(*removed ? *owner + " is back to the default advisory about strangers.\n"
                        : *owner + " had no custom advisory — it was already the default.\n");
  return 0;
}

}  // namespace qel::cli

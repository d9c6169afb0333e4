// `qel endpoint trust-warning set`: replace the advisory part of the warning.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "store/trust/trust_warn.hpp"

namespace qel::cli {

using argparse::Arg;

// The text is one required positional, so an advisory of several words has to be quoted in the
// shell to arrive as a single argument.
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

// The gates run in a fixed order: owner, elevation, validation, then the write. Each one returns
// before the next starts, so a refused call changes nothing in the store.
int verb_run(const TrustWarningSet& c, const Invocation&) {
  auto owner = trust_warning_owner(c.owner);
  if (!owner) return 1;
  if (auto refused = trust_warning_needs_elevation(*owner, "set")) return *refused;
  namespace tw = store::trustwarn;
  // The validated value returned here, not c.text, is what gets stored and shown below. Use it in
  // any later step as well, or the output could differ from what was saved.
  auto text = tw::validate_override(c.text);
  if (!text) {
    // TRUST_WARNING_REFUSED marks text that validation turned down, while TRUST_WARNING_FAIL below
    // marks a write that failed. Both exit 1, so the prefix is what tells them apart.
    proto::oneline::emit("TRUST_WARNING_REFUSED:" + *owner + ": " + tw::fmt_override_error(text.error()));
    return 1;
  }
  if (auto w = tw::set_override(*owner, *text); !w) {
    proto::oneline::emit("TRUST_WARNING_FAIL:" + *owner + ": " + w.error().text);
    return 1;
  }
  // The sample is rendered only after the write has succeeded, and by the same helper that `show`
  // uses, so the two verbs present an advisory alike.
  print_stdout(*owner + " is now given this advisory about strangers:\n\n" + trust_warning_sample(*text) +
               "Scope: custom text replaces the ADVISORY only. The line naming who reached this endpoint,\nthe line "
               "saying no note is held about them, and the line saying how to classify them are\nalways composed by "
               "qel — an override says what the agent should be careful about, it can\nnever hide who is knocking. "
               "That bound is why this verb needs elevation at all: the text\nis agent-behavior instruction "
               "delivered under a reserved system author, so it is a\nprompt-injection surface, and an unforgeable "
               "factual spine is what keeps it a caution\nrather than a channel.\n");
  return 0;
}

}  // namespace qel::cli

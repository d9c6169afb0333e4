// `qel endpoint trust-warning`: bare, the warning as it would read; else one of its verbs.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/deelevate.hpp"
#include "store/trust/trust_warn.hpp"
#include "platform/result.hpp"

namespace qel::cli {


// Built by a lambda that runs once, because the subcommand list has to be attached after the form
// exists while the static itself stays const.
const argparse::Form<EndpointTrustWarning>& verb_form(std::type_identity<EndpointTrustWarning>) {
  static const auto f = [] {
    auto form = argparse::form<EndpointTrustWarning>(
        argparse::cmd("trust-warning")
            .subcommands(argparse::SubMode::Optional)
            .about("A hidden warning which joins incoming messages from unknown endpoints. Senders' endpoint IDs "
                   "with a matching monic omit the trust warning")
            .more("When a peer gets through an access rule and this endpoint holds no monic whose sender trigger "
                  "matches them, qel delivers a system-authored warning alongside their message. This verb shows "
                  "that text and — with elevation — replaces the ADVISORY part of it with your own. Bare "
                  "`trust-warning` shows it."),
        {});
    // The verb definitions come from the TrustWarningCommand group, so the parser's list of verbs
    // is not repeated here.
    form.def.subs = verb_defs<TrustWarningCommand>();
    return form;
  }();
  return f;
}

// Reads the optional verb out of the matches. A bare command leaves action empty, which verb_run
// relies on, and a parse error in the verb is passed back to the caller.
qel::Result<EndpointTrustWarning, argparse::ParseError> verb_read(std::type_identity<EndpointTrustWarning>, argparse::Matches& m) {
  QEL_TRY(action, optional_group<TrustWarningCommand>(m, trust_warning_has_subcommand, parse_trust_warning_command));
  return EndpointTrustWarning{std::move(action)};
}

int verb_run(const EndpointTrustWarning& c, const Invocation& inv) {
  if (c.action) return run_verb(*c.action, inv);
  // A default-built TrustWarningShow names no owner, so the bare command reports on the session's
  // own endpoint.
  return verb_run(TrustWarningShow{}, inv);
}

// An explicit owner is returned as given, without a check here. An empty result means the NO_SELF
// message has already been emitted, so callers return 1 without adding another.
std::optional<std::string> trust_warning_owner(const std::optional<std::string>& owner) {
  if (owner) return owner;
  if (auto self = roster::roster_identity()) return self;
  proto::oneline::emit(
      "NO_SELF: name whose trust warning this is (--owner <id>) — this shell is not a session with an endpoint of its "
      "own");
  return std::nullopt;
}

// An empty result means go ahead; a value is the exit code to return, with the explanation already
// emitted. The action is used only to print the command to re-run, so it must be the verb as
// typed, such as "set" or "reset".
std::optional<int> trust_warning_needs_elevation(std::string_view owner, std::string_view action) {
  if (client::deelevate::is_elevated()) return std::nullopt;
  proto::oneline::emit("ELEVATION_REQUIRED: changing " + std::string(owner) +
                       "'s trust warning needs an elevated process (run as administrator / root). The warning is "
                       "system-authored text delivered INTO an agent's context ahead of a stranger's message, so "
                       "writing it is a human-at-the-machine act — an agent must not be able to rewrite the caution it "
                       "is about to be given. Re-run elevated:");
  proto::oneline::emit("  qel endpoint trust-warning " + std::string(action) + " --owner " + std::string(owner) + " …");
  return 1;
}

// Renders the full warning with a placeholder where the peer's name would stand. An empty advisory
// is passed through as empty, which selects the default text.
std::string trust_warning_sample(const std::optional<std::string>& advisory) {
  std::optional<std::string_view> text;
  // This view borrows the caller's string. That is enough because it is used only within this call
  // and the function returns a string of its own.
  if (advisory) text = *advisory;
  return store::trustwarn::warning_text(store::trustwarn::WarnSender::proven("<the peer who reached you>"), text);
}

}  // namespace qel::cli

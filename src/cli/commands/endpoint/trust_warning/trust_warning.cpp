// `qel endpoint trust-warning`: bare, the warning as it would read; else one of its verbs.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/verdicts.hpp"
#include "platform/result.hpp"

namespace qel::cli {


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
    form.def.subs = verb_defs<TrustWarningCommand>();
    return form;
  }();
  return f;
}

qel::Result<EndpointTrustWarning, argparse::ParseError> verb_read(std::type_identity<EndpointTrustWarning>, argparse::Matches& m) {
  QEL_TRY(action, optional_group<TrustWarningCommand>(m, trust_warning_has_subcommand, parse_trust_warning_command));
  return EndpointTrustWarning{std::move(action)};
}

int verb_run(const EndpointTrustWarning& c, const Invocation& inv) {
  if (c.action) return run_verb(*c.action, inv);
  return not_provided_yet("endpoint trust-warning");
}

}  // namespace qel::cli

// `qel endpoint access allow`: add an ALLOW rule to an endpoint's chain.
#include "cli/commands/endpoint/access/rule_help.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "store/access/access_changes.hpp"

namespace qel::cli {

using argparse::Arg;
namespace help = endpoint_access_help;

const argparse::Form<EndpointAccessAllow>& verb_form(std::type_identity<EndpointAccessAllow>) {
  static const auto f = argparse::form<EndpointAccessAllow>(
      argparse::cmd("allow")
          .about("Add an ALLOW rule for a subject on this endpoint's chain")
          .more("NOT a whitelist: the chain is strict first-match and bottoms at implicit-open, so a subject "
                "nobody has written a rule about is decided by the endpoint's mode, then the node's, then a "
                "captured subnet mode — and if none of those governs, it is ALLOWED. Adding an allow rule admits "
                "the named subject; it does not exclude anyone else.")
          .more("THE MODE EFFECT DIFFERS BY SPELLING, so it is stated per spelling below rather than in one "
                "sentence that can only be half true: the positional spelling also flips the endpoint to "
                "restricted if no mode was set (the v1 verb's meaning, and it says `endpoint is now restricted` "
                "when it does), while the flag spelling writes the rule and leaves the modes alone.")
          .more("Two spellings. The short one takes a node pubkey positionally and admits it on every surface — "
                "unless `--surfaces` narrows it, which this spelling honors like any other. The precise one names "
                "the subject with a flag: `--surfaces MSG,SUSPEND --node <hex>` (or `--endpoint <id>` for one "
                "sender, or `--any-of <subnet>` for any member of a subnet), optionally restricted to human or "
                "agent callers with `--origin`. Both spellings answer to the same acknowledgment: an agent "
                "granting a whole machine confirms with `--admit-node` either way."),
      help::with_subject<EndpointAccessAllow>(
          {
              Arg::pos("endpoint", 1, &EndpointAccessAllow::endpoint).required().help("The endpoint whose rule chain this rule joins"),
              Arg::pos("node", 2, &EndpointAccessAllow::node)
                  .required_unless_any({"subject_endpoint", "subject_node", "any_of"})
                  .help("The origin node's pubkey hex — the short spelling, admitting that node on every surface "
                        "unless `--surfaces` names fewer. Omit it only when naming the subject with a flag instead; a "
                        "rule about nobody is refused at parse"),
              Arg::opt("surfaces", &EndpointAccessAllow::surfaces).value_name("S1,S2|ALL").help(help::surfaces),
          },
          {
              Arg::opt("origin", &EndpointAccessAllow::origin)
                  .value_name("user|agent")
                  .help("Restrict the rule to one caller class: `user` (the humans on that machine) or `agent`. Omit "
                        "to match both"),
              Arg::flag("admit_node", &EndpointAccessAllow::admit_node)
                  .help("Confirm a grant that admits an entire machine, not just the subject named. Required for a "
                        "node-subject grant"),
          },
          {"node"}));
  return f;
}

namespace {

// The positional spelling: admit one machine, and close the endpoint's posture when it
// had none.
int allow_node(const EndpointAccessAllow& a) {
  auto node = resolve_node_subject(*a.node);
  if (!node) {
    print_hint_line(node.error());
    return 1;
  }
  auto rule = parse_rule_subject(false, a.surfaces, std::nullopt, *node, std::nullopt, a.origin);
  if (!rule) {
    print_hint_line(rule.error());
    return 1;
  }
  store::AccessStore after;
  auto change = [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
    auto applied = store::access::add_rule(s, store::access::RuleChange{*rule, a.endpoint, false},
                                           is_engine_room_caller(), a.admit_node);
    if (!applied) return std::unexpected("ACCESS_REFUSED: " + applied.error().text());
    (void)store::access::close_unset_posture(s, a.endpoint);
    after = s;
    return true;  // saved whatever the outcome, as the restriction line promises
  };
  if (auto r = store::access::modify(change); !r) return report_update_failure(r.error()) ? 1 : 0;
  proto::oneline::emit("ACCESS_ALLOW:" + a.endpoint + ":" + *node + " (endpoint is now restricted)");
  if (rule->origin != store::RuleOrigin::Any || !rule->surfaces.empty())
    proto::oneline::emit("ACCESS_ALLOW_SCOPE:" + a.endpoint + ":" + *node + " \u2014 " + print_reach_lines(*rule));
  if (discover_still_allowed(after, a.endpoint, *node)) print_hint_line(discover_unchanged_line(a.endpoint));
  return 0;
}

}  // namespace

int verb_run(const EndpointAccessAllow& a, const Invocation&) {
  if (a.node) return allow_node(a);
  return edit_access_rule(flag_form_edit(a, false, false)) ? 1 : 0;
}

}  // namespace qel::cli

// `qel endpoint access deny`: refuse a subject for an endpoint.
#include "cli/commands/endpoint/access/rule_help.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/output.hpp"
#include "store/access/access_changes.hpp"

namespace qel::cli {

using argparse::Arg;
namespace help = endpoint_access_help;

const argparse::Form<EndpointAccessDeny>& verb_form(std::type_identity<EndpointAccessDeny>) {
  static const auto f = argparse::form<EndpointAccessDeny>(
      argparse::cmd("deny").about("Refuse a subject for an endpoint. Same subject/surface flags as `allow`"),
      help::with_subject<EndpointAccessDeny>(
          {
              Arg::pos("endpoint", 1, &EndpointAccessDeny::endpoint).required().help("The endpoint whose rule chain this rule joins"),
              Arg::opt("surfaces", &EndpointAccessDeny::surfaces).value_name("S1,S2|ALL").help(help::surfaces),
          },
          {
              Arg::opt("origin", &EndpointAccessDeny::origin)
                  .value_name("user|agent")
                  .help("Restrict the rule to one caller class: `user` or `agent`"),
              Arg::flag("admit_node", &EndpointAccessDeny::admit_node),
          }));
  return f;
}

int verb_run(const EndpointAccessDeny& a, const Invocation&) {
  return edit_access_rule(flag_form_edit(a, false, true)) ? 1 : 0;
}

}  // namespace qel::cli

// `qel endpoint access remove`: drop a rule by restating it.
#include "cli/commands/endpoint/access/rule_help.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/output.hpp"
#include "store/access/access_changes.hpp"

namespace qel::cli {

using argparse::Arg;
namespace help = endpoint_access_help;

const argparse::Form<EndpointAccessRemove>& verb_form(std::type_identity<EndpointAccessRemove>) {
  static const auto f = argparse::form<EndpointAccessRemove>(
      argparse::cmd("remove")
          .about("Remove a rule by restating it — the same flags that created it")
          .more("Removal names the rule rather than an id, so it is idempotent and script-safe, and the access "
                "drill-down prints the exact command for every rule it lists."),
      help::with_subject<EndpointAccessRemove>(
          {
              Arg::pos("endpoint", 1, &EndpointAccessRemove::endpoint).required().help("The endpoint whose rule to remove"),
              Arg::opt("surfaces", &EndpointAccessRemove::surfaces)
                  .value_name("S1,S2|ALL")
                  .help("Surfaces the rule covers: a comma list, or ALL"),
          },
          {
              Arg::opt("origin", &EndpointAccessRemove::origin)
                  .value_name("user|agent")
                  .help("The caller class the rule was restricted to, if any"),
              Arg::flag("admit_node", &EndpointAccessRemove::admit_node).help("Confirm removing a refusal that covers an entire machine"),
          }));
  return f;
}

int verb_run(const EndpointAccessRemove& a, const Invocation&) {
  return edit_access_rule(flag_form_edit(a, true, true)) ? 1 : 0;
}

}  // namespace qel::cli

// `qel node access allow`: admit a subject node-wide, or on one endpoint's chain.
#include "cli/commands/node/defs_node_access.hpp"

namespace qel::cli {

// Builds the allow form from the rule arguments shared with deny and remove, replacing only the
// help text for --for, and passes the result to the common rule command.
const argparse::Form<NodeAccessAllow>& verb_form(std::type_identity<NodeAccessAllow>) {
  static const auto f = argparse::form<NodeAccessAllow>(
      argparse::cmd("allow")
          .about("Add an ALLOW rule node-wide, or on one endpoint's chain with `--for`")
          .more("NOT a whitelist and NOT a mode change: the chain is strict first-match and bottoms at "
                "implicit-open, so this admits the named subject without excluding anyone else, and it leaves "
                "every mode exactly as it found it."),
      node_access_rule_args<NodeAccessAllow>("Edit this endpoint's own rules instead of the node-wide tier"));
  return f;
}

// The two flags select the operation: deny passes false and true, remove passes true and true.
int verb_run(const NodeAccessAllow& c, const Invocation&) { return cmd_node_access_rule(c, false, false); }

}  // namespace qel::cli

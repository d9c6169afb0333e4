// `qel node access remove`: drop a rule by restating it.
#include "cli/commands/node/defs_node_access.hpp"

namespace qel::cli {

const argparse::Form<NodeAccessRemove>& verb_form(std::type_identity<NodeAccessRemove>) {
  static const auto f = argparse::form<NodeAccessRemove>(
      argparse::cmd("remove").about("Remove a rule by restating it — node-wide, or for one endpoint"),
      node_access_rule_args<NodeAccessRemove>(nullptr));
  return f;
}

int verb_run(const NodeAccessRemove& c, const Invocation&) { return cmd_node_access_rule(c, true, true); }

}  // namespace qel::cli

// `qel node access remove`: drop a rule by restating it.
#include "cli/commands/node/defs_node_access.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

const argparse::Form<NodeAccessRemove>& verb_form(std::type_identity<NodeAccessRemove>) {
  static const auto f = argparse::form<NodeAccessRemove>(
      argparse::cmd("remove").about("Remove a rule by restating it — node-wide, or for one endpoint"),
      node_access_rule_args<NodeAccessRemove>(nullptr));
  return f;
}

int verb_run(const NodeAccessRemove&, const Invocation&) { return not_provided_yet("node access remove"); }

}  // namespace qel::cli

// `qel node access deny`: refuse a subject node-wide, or for one endpoint.
#include "cli/commands/node/defs_node_access.hpp"

namespace qel::cli {

const argparse::Form<NodeAccessDeny>& verb_form(std::type_identity<NodeAccessDeny>) {
  static const auto f = argparse::form<NodeAccessDeny>(
      argparse::cmd("deny").about("Refuse a subject node-wide, or for one endpoint with `--for`"),
      node_access_rule_args<NodeAccessDeny>(nullptr));
  return f;
}

int verb_run(const NodeAccessDeny& c, const Invocation&) { return cmd_node_access_rule(c, false, true); }

}  // namespace qel::cli

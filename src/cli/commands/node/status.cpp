// `qel node status`: the node status view.
#include "cli/commands/node/cmd_node_status.hpp"
#include "cli/commands/node/defs_node.hpp"

namespace qel::cli {

const argparse::Form<NodeStatus>& verb_form(std::type_identity<NodeStatus>) {
  static const auto f = argparse::form<NodeStatus>(
      argparse::cmd("status").about(
          "Node status: daemon state, member subnets, local endpoints (the bare `qel node` view)"),
      {});
  return f;
}

int verb_run(const NodeStatus&, const Invocation& inv) { return cmd_node_status(inv.json); }

}  // namespace qel::cli

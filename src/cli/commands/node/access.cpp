// `qel node access`: the node-tier access roster, or one of its rule verbs.
#include "cli/commands/endpoint/access/access_roster.hpp"
#include "cli/commands/node/defs_node.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<NodeAccess>& verb_form(std::type_identity<NodeAccess>) {
  // Its rule subcommands are added by the node-access builder, which leaves these
  // help texts as they are.
  static const auto f = argparse::form<NodeAccess>(
      argparse::cmd("access")
          .subcommands(argparse::SubMode::Optional)
          .about(
              "Node-tier access roster: the entities this node's node-scope rules name, the machine's own mode, and "
              "the captured subnet modes — the tier every hosted endpoint falls through to. Per-endpoint rosters live "
              "on `qel endpoint access`"),
      {});
  return f;
}

// The rule record only for a rule subcommand; bare `access` is the roster view.
qel::Result<NodeAccess, argparse::ParseError> verb_read(std::type_identity<NodeAccess>, argparse::Matches& m) {
  QEL_TRY(action, optional_group<NodeAccessCommand>(m, node_access_has_subcommand, parse_node_access_command));
  return NodeAccess{std::move(action)};
}

int verb_run(const NodeAccess& a, const Invocation& inv) {
  if (a.action) return run_verb(*a.action, inv);
  return cmd_node_access_list(inv.json);
}

}  // namespace qel::cli

// `qel node` (alias `daemon`): bare, the node status view; else one of its verbs.
#include "cli/commands/node/cmd_node_status.hpp"
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Node>& verb_form(std::type_identity<Node>) {
  static const auto f = argparse::form<Node>(
      argparse::cmd("node")
          .alias("daemon")
          .subcommands(argparse::SubMode::Optional)
          .about("The per-machine supervisor: run, stop, or status")
          .more("Bare `qel node` renders the node status view — daemon state, member subnets, local endpoints.")
          .more("`qel daemon` is the deprecated alias of this command; prefer `qel node`. Both spellings parse "
                "to the identical command, subcommand for subcommand. The alias is not scheduled for removal: "
                "installed OS service units and scheduled-task rungs on every deployed machine already carry "
                "`qel daemon run`, and renaming the verb does not rewrite them, so removal is blocked on an "
                "install-artifact migration."),
      {});
  return f;
}

qel::Result<Node, argparse::ParseError> verb_read(std::type_identity<Node>, argparse::Matches& m) {
  QEL_TRY(command, optional_group<NodeCommand>(m, node_has_subcommand, parse_node_command));
  return Node{std::move(command)};
}

int verb_run(const Node& n, const Invocation& inv) {
  // Bare `qel node` is `qel node status`.
  if (!n.command) return cmd_node_status(inv.json);
  return run_verb(*n.command, inv);
}

}  // namespace qel::cli

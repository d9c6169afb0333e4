// The node group: its verbs listed once, in the order of `NodeAction`.
#include "cli/commands/node/defs_node.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<NodeAction, argparse::ParseError> parse_node_action(argparse::Matches& node) {
  return read_group<NodeAction>(node);
}

std::string command_path(const NodeAction& action) {
  std::string s(verb_name(action));
  if (const auto* access = std::get_if<NodeAccess>(&action); access && access->action) {
    s += " " + command_path(*access->action);
  }
  return s;
}

void define_node(argparse::CmdDef& node) { node.subs = verb_defs<NodeAction>(); }

}  // namespace qel::cli

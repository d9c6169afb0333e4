// The rule verbs of `qel node access`, listed once by `NodeAccessCommand`.
#include "cli/commands/node/defs_node_access.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<NodeAccessCommand, argparse::ParseError> parse_node_access_command(argparse::Matches& access) {
  return read_group<NodeAccessCommand>(access);
}

bool node_access_has_subcommand(std::string_view name) { return names_verb<NodeAccessCommand>(name); }

std::string command_path(const NodeAccessCommand& c) { return std::string(verb_name(c)); }

}  // namespace qel::cli

namespace qel::cli::defs {

void define_node_access(argparse::CmdDef& node) {
  if (argparse::CmdDef* access = node.find_sub("access")) {
    for (auto& rule : verb_defs<NodeAccessCommand>()) access->subs.push_back(std::move(rule));
  }
}

}  // namespace qel::cli::defs

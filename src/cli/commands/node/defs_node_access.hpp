// `qel node access` rule subcommands (allow, deny, remove; also reached as `qel daemon
// access`) and their record, `NodeAccessCommand`. The `access` command itself is part
// of the node group (defs_node.cpp).
#pragma once

#include "platform/result.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/argparse.hpp"

namespace qel::cli {

// The six options every rule subcommand shares, in their order.
struct NodeAccessRuleFields {
  std::optional<std::string> for_endpoint;      // --for; absent: the node-wide tier
  std::optional<std::string> surfaces;          // one text: a comma list, or ALL
  std::optional<std::string> subject_endpoint;  // --endpoint
  std::optional<std::string> subject_node;      // --node
  std::optional<std::string> any_of;
  std::optional<std::string> origin;  // unchecked here: the handler reads user or agent
  bool operator==(const NodeAccessRuleFields&) const = default;
};
struct NodeAccessAllow : NodeAccessRuleFields {
  bool operator==(const NodeAccessAllow&) const = default;
};
struct NodeAccessDeny : NodeAccessRuleFields {
  bool operator==(const NodeAccessDeny&) const = default;
};
struct NodeAccessRemove : NodeAccessRuleFields {
  bool operator==(const NodeAccessRemove&) const = default;
};
using NodeAccessCommand = std::variant<NodeAccessAllow, NodeAccessDeny, NodeAccessRemove>;

// The matches of `access`, holding its chosen rule subcommand.
qel::Result<NodeAccessCommand, argparse::ParseError> parse_node_access_command(argparse::Matches& access);
// Whole-name, exact-case test: allow, deny, remove.
bool node_access_has_subcommand(std::string_view name);
// The rule subcommand's name.
std::string command_path(const NodeAccessCommand& c);

}  // namespace qel::cli

namespace qel::cli::defs {

// Adds the three rule subcommands to the `access` command.
argparse::CmdDef& node_access_args(argparse::CmdDef& access);

// Completes `access` of an already defined `node` command with its rule subcommands.
void define_node_access(argparse::CmdDef& node);

}  // namespace qel::cli::defs

// The `qel node` group (also reached as `qel daemon`) with the typed record of its
// subcommands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/commands/node/defs_node_access.hpp"

namespace qel::cli {

struct NodeRun {
  bool detached = false;
  bool operator==(const NodeRun&) const = default;
};
struct NodeStart {
  bool operator==(const NodeStart&) const = default;
};
struct NodeStop {
  bool force = false;
  bool operator==(const NodeStop&) const = default;
};
struct NodeStatus {
  bool operator==(const NodeStatus&) const = default;
};
struct NodeAccess {
  std::optional<NodeAccessCommand> action;  // absent for the bare `qel node access`
  bool operator==(const NodeAccess&) const = default;
};
struct NodeRefresh {
  bool operator==(const NodeRefresh&) const = default;
};
struct NodeBrain {
  std::uint64_t generation = 0;
  std::string start_reason;  // as given; the handler reads an unknown reason as `cold`
  bool operator==(const NodeBrain&) const = default;
};
using NodeAction = std::variant<NodeRun, NodeStart, NodeStop, NodeStatus, NodeAccess, NodeRefresh, NodeBrain>;

// The matches of `qel node`, holding its chosen subcommand.
std::expected<NodeAction, argparse::ParseError> parse_node_action(argparse::Matches& node);

// The words below `qel node` ("stop", "access", "access allow").
std::string command_path(const NodeAction& action);

}  // namespace qel::cli

namespace qel::cli::defs {

void define_node(argparse::CmdDef& node);

}  // namespace qel::cli::defs

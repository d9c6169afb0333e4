// The `qel node` group (also reached as `qel daemon`) with the typed record of its
// subcommands, each verb in its own file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "cli/commands/node/defs_node_access.hpp"
#include "platform/result.hpp"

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

// The verbs, one file each (run.cpp, start.cpp, ...).
const argparse::Form<NodeRun>& verb_form(std::type_identity<NodeRun>);
const argparse::Form<NodeStart>& verb_form(std::type_identity<NodeStart>);
const argparse::Form<NodeStop>& verb_form(std::type_identity<NodeStop>);
const argparse::Form<NodeStatus>& verb_form(std::type_identity<NodeStatus>);
const argparse::Form<NodeAccess>& verb_form(std::type_identity<NodeAccess>);
const argparse::Form<NodeRefresh>& verb_form(std::type_identity<NodeRefresh>);
const argparse::Form<NodeBrain>& verb_form(std::type_identity<NodeBrain>);
int verb_run(const NodeRun& c, const Invocation& inv);
int verb_run(const NodeStart& c, const Invocation& inv);
int verb_run(const NodeStop& c, const Invocation& inv);
int verb_run(const NodeStatus& c, const Invocation& inv);
int verb_run(const NodeAccess& c, const Invocation& inv);
int verb_run(const NodeRefresh& c, const Invocation& inv);
int verb_run(const NodeBrain& c, const Invocation& inv);
qel::Result<NodeAccess, argparse::ParseError> verb_read(std::type_identity<NodeAccess>, argparse::Matches& m);

// The matches of `qel node`, holding its chosen subcommand.
qel::Result<NodeAction, argparse::ParseError> parse_node_action(argparse::Matches& node);

// The words below `qel node` ("stop", "access", "access allow").
std::string command_path(const NodeAction& action);

void define_node(argparse::CmdDef& node);

}  // namespace qel::cli

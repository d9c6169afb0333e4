// `qel node access` rule subcommands (allow, deny, remove; also reached as `qel daemon
// access`) and their record, `NodeAccessCommand`, each verb in its own file
// (access_allow.cpp, ...). The `access` command itself is part of the node group
// (access.cpp).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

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

const argparse::Form<NodeAccessAllow>& verb_form(std::type_identity<NodeAccessAllow>);
const argparse::Form<NodeAccessDeny>& verb_form(std::type_identity<NodeAccessDeny>);
const argparse::Form<NodeAccessRemove>& verb_form(std::type_identity<NodeAccessRemove>);
int verb_run(const NodeAccessAllow& c, const Invocation& inv);
int verb_run(const NodeAccessDeny& c, const Invocation& inv);
int verb_run(const NodeAccessRemove& c, const Invocation& inv);

// The six options, the same on each rule verb but for the help of --for (none when
// null), bound to the rule's fields.
template <class Rule>
std::vector<argparse::Bound<Rule>> node_access_rule_args(const char* for_help) {
  using argparse::Arg;
  using Field = std::optional<std::string> Rule::*;
  auto for_endpoint = [] {
    return Arg::opt("for_endpoint", Field{&Rule::for_endpoint}).long_name("for").value_name("ENDPOINT");
  };
  std::vector<argparse::Bound<Rule>> args;
  args.push_back(for_help ? for_endpoint().help(for_help) : for_endpoint());
  args.push_back(Arg::opt("surfaces", Field{&Rule::surfaces}).value_name("S1,S2|ALL"));
  args.push_back(Arg::opt("subject_endpoint", Field{&Rule::subject_endpoint}).long_name("endpoint").value_name("ID"));
  args.push_back(Arg::opt("subject_node", Field{&Rule::subject_node})
                     .long_name("node")
                     .value_name("NODE")
                     .conflicts({"subject_endpoint"})
                     .help("Subject: an origin node — its pubkey hex, `self` for this node, or a node name"));
  args.push_back(
      Arg::opt("any_of", Field{&Rule::any_of}).value_name("SUBNET").conflicts({"subject_endpoint", "subject_node"}));
  args.push_back(Arg::opt("origin", Field{&Rule::origin}).value_name("user|agent"));
  return args;
}

// Settles who may sit in the node-wide seat, then hands the edit to the rule editor.
// `remove`: the remove verb; `refusing`: deny or remove.
int cmd_node_access_rule(const NodeAccessRuleFields& f, bool remove, bool refusing);

// The matches of `access`, holding its chosen rule subcommand.
qel::Result<NodeAccessCommand, argparse::ParseError> parse_node_access_command(argparse::Matches& access);
// Whole-name, exact-case test: allow, deny, remove.
bool node_access_has_subcommand(std::string_view name);
// The rule subcommand's name.
std::string command_path(const NodeAccessCommand& c);

// Completes `access` of an already defined `node` command with its rule subcommands.
void define_node_access(argparse::CmdDef& node);

}  // namespace qel::cli

// The rule verbs of `qel node access`, listed once by `NodeAccessCommand`.
#include "cli/commands/node/defs_node_access.hpp"

#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "platform/result.hpp"


namespace qel::cli {

qel::Result<NodeAccessCommand, argparse::ParseError> parse_node_access_command(argparse::Matches& access) {
  return read_group<NodeAccessCommand>(access);
}

int cmd_node_access_rule(const NodeAccessRuleFields& f, bool remove, bool refusing) {
  auto caller = roster::roster_identity();
  const bool hosted = caller && perch_endpoint_type(*caller).has_value();
  if (hosted && *caller != "engine-room") {
    print_hint_line(
        "ACCESS_NOT_ENGINE_ROOM: node-wide access is the engine room's seat. Rule about your own endpoint with `qel "
        "endpoint access ...`, or ask the engine room");
    return 1;
  }
  // A person at this machine and the engine room both hold the node-wide seat.
  AccessEdit edit;
  edit.endpoint = f.for_endpoint;
  edit.engine_room_caller = true;
  edit.remove = remove;
  edit.refusing = refusing;
  edit.surfaces = f.surfaces;
  edit.subject_endpoint = f.subject_endpoint;
  edit.subject_node = f.subject_node;
  edit.any_of = f.any_of;
  edit.origin = f.origin;
  edit.admit_node = true;
  edit.node_form = true;
  return edit_access_rule(edit) ? 1 : 0;
}

bool node_access_has_subcommand(std::string_view name) { return names_verb<NodeAccessCommand>(name); }

std::string command_path(const NodeAccessCommand& c) { return std::string(verb_name(c)); }

void define_node_access(argparse::CmdDef& node) {
  if (argparse::CmdDef* access = node.find_sub("access")) {
    for (auto& rule : verb_defs<NodeAccessCommand>()) access->subs.push_back(std::move(rule));
  }
}

}  // namespace qel::cli

// Nested records of the command groups whose typed records are built by their own
// group parsers. Until a group's parser lands, its record is the chosen subcommand's
// name with its matches, so that dispatch can still tell the command path.
//
// A group that gets its typed record replaces its alias here with the record type
// and its parse_<group>_command below with the typed parser.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cli/args/argparse.hpp"
#include "cli/commands/adapter/defs_adapter.hpp"
#include "cli/api/defs_api.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/send/defs_msg.hpp"
#include "cli/commands/node/defs_node.hpp"
#include "cli/commands/serve/defs_serve.hpp"
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "platform/result.hpp"

namespace qel::cli {

struct NestedCommand {
  std::string name;                            // the chosen subcommand
  std::shared_ptr<argparse::Matches> matches;  // its matches (with any deeper subcommand)
};

using ShellCommand = ShellAction;
using NotifCommand = NotifAction;
using UpdateCommand = UpdateAction;
using NodeCommand = NodeAction;
using KnockCommand = KnockAction;

struct DocsUrl {
  bool operator==(const DocsUrl&) const = default;
};

// Group parsers: each takes the matches of its command (holding the chosen
// subcommand) and returns the group's record or a parse error.
qel::Result<ShellCommand, argparse::ParseError> parse_shell_command(argparse::Matches& m);
qel::Result<NotifCommand, argparse::ParseError> parse_notif_command(argparse::Matches& m);
qel::Result<UpdateCommand, argparse::ParseError> parse_update_command(argparse::Matches& m);
qel::Result<NodeCommand, argparse::ParseError> parse_node_command(argparse::Matches& m);
qel::Result<KnockCommand, argparse::ParseError> parse_knock_command(argparse::Matches& m);
qel::Result<DocsUrl, argparse::ParseError> parse_docs_command(argparse::Matches& m);

// Name tests of the optional groups: whether a word names one of their subcommands.
bool update_has_subcommand(std::string_view name);
bool node_has_subcommand(std::string_view name);
bool knock_has_subcommand(std::string_view name);

}  // namespace qel::cli

// The command tree: the root `qel`, its 25 top-level commands (the order of
// `Commands`, each defined in its own file) and the arguments and subcommands of
// each, completed by the definers registered in defs_index.cpp.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "cli/args/argparse.hpp"
#include "proto/version.hpp"

namespace qel::cli::defs {

inline constexpr std::string_view program_name = "qel";
inline constexpr std::string_view program_version = proto::program_version;

// A definer completes one top-level command: its arguments and subcommands.
using Definer = void (*)(argparse::CmdDef& command);
struct GroupDefiner {
  std::string_view command;  // a top-level name
  Definer define;
};

// Every registered definer (defs_index.cpp).
std::span<const GroupDefiner> group_definers();

// The root with its global switch and the top-level commands, names and help texts
// only (defs_root.cpp).
argparse::CmdDef top_level_tree();

// The whole tree: the top level completed by every definer, names filled in.
argparse::CmdDef build_cli();

// The top level with only `command` (a top-level name or alias) completed; the rest
// keep their names and help texts. The same as build_cli for that command's words.
argparse::CmdDef build_cli_for(std::string_view command);

// The names of the top-level commands, in the order of `Commands`.
std::span<const std::string_view> command_names();

// The root with `command` (a top-level name, not an alias) as its only command,
// completed as in build_cli_for; nothing for another word. Words that parse against
// it give the same command as against the whole tree; words that do not are read
// again against the whole tree, whose texts (help, errors, suggestions) name the rest.
std::optional<argparse::CmdDef> build_cli_only(std::string_view command);

}  // namespace qel::cli::defs

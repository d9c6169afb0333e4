// The command-line body: the two pre-scans, the root help layout and the extra help
// blocks, the parse, the bare run (picker or root help) and the dispatch of one
// command to its handler.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/args/argparse.hpp"
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The process arguments, the program path first. Returns the exit code.
int run_cli(std::span<const std::string> args);

// A retired --mutual/--one-way in a knock command line: the guidance text to print.
std::optional<std::string> knock_flag_prescan(std::span<const std::string> args);
// `qel endpoint run` with any options around it.
bool endpoint_run_prescan(std::span<const std::string> args);
extern const std::string_view endpoint_run_retired_text;

// The root's own help layout: user and agent commands listed apart.
void install_root_help_layout(argparse::CmdDef& root);
// The "Control surfaces:" and "Trigger kinds:" blocks after the options of some commands.
void add_after_help_blocks(argparse::CmdDef& root);
// The whole tree as the command line uses it.
argparse::CmdDef completed_cli();
// The part of it that the words after the program path can reach: the top level and
// the one command they name. The whole tree when they name none it can tell.
argparse::CmdDef completed_cli_for(std::span<const std::string> words);

// Matches the words after the program path and reads the root. A conversion error
// names the top-level command it concerns.
qel::Result<Cli, argparse::ParseError> parse_cli(const argparse::CmdDef& root, std::span<const std::string> words);

// Runs the handler of the parsed command.
int dispatch(const Cli& cli);

// The one line the hidden `qel qel` prints.
extern const std::string_view qel_banner;

}  // namespace qel::cli

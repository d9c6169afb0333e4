/*
 * Turns parsed matches into a `Cli`: the global switch is taken at the root, then the verb table
 * reads the chosen command's record.
 */
#include "cli/core/commands.hpp"

#include "platform/result.hpp"


namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

qel::Result<Commands, ParseError> commands_from_matches(Matches& m) {
  if (m.name().empty()) return std::unexpected(ParseError::missing_subcommand());
  return read_verb<Commands>(m);
}

qel::Result<Cli, ParseError> cli_from_matches(Matches& root) {
  Cli cli;
  auto json = root.take_flag("json");
  cli.json = json.value_or(false);
  Matches* sub = root.subcommand();
  // No command is not an error: `command` stays empty and run_cli opens the picker or prints help.
  if (!sub || !names_verb<Commands>(sub->name())) return cli;
  auto c = commands_from_matches(*sub);
  if (!c) return std::unexpected(std::move(c.error()));
  cli.command = std::move(*c);
  return cli;
}

}  // namespace qel::cli

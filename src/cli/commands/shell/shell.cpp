// The shell group: its verbs listed once, in the order of `ShellAction`.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

qel::Result<ShellAction, argparse::ParseError> parse_shell_action(argparse::Matches& shell) {
  return read_group<ShellAction>(shell);
}

std::string command_path(const ShellAction& action) { return std::string(verb_name(action)); }

const argparse::Form<Shell>& verb_form(std::type_identity<Shell>) {
  static const auto f = argparse::form<Shell>(
      argparse::cmd("shell")
          .subcommands(argparse::SubMode::Required)
          .about("Shell instances: mint, list, drive, tear down owned surfaces")
          .more("The driven surfaces this agent owns. `spawn` MINTS a new instance identity (`<adapter>-<n>`) "
                "— it is not the online switch; bringing an existing offline instance back is `relink` / "
                "`persistent` / wake."),
      {});
  return f;
}

qel::Result<Shell, argparse::ParseError> verb_read(std::type_identity<Shell>, argparse::Matches& m) {
  QEL_TRY(command, parse_shell_command(m));
  return Shell{std::move(command)};
}

int verb_run(const Shell& s, const Invocation& inv) { return run_verb(s.command, inv); }

}  // namespace qel::cli

// `qel subnet`: bare, the membership status view; else one of its verbs, listed once
// by `SubnetCommand`.
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Subnet>& verb_form(std::type_identity<Subnet>) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The verbs named in the about text are plain words and do not follow SubnetCommand.
  static const auto f = argparse::form<Subnet>(
      argparse::cmd("subnet")
          .subcommands(argparse::SubMode::Optional)
          .about("Subnet membership: status, create, show-code, join, leave, prune, revoke, detach, attach, notify")
          .more("A subnet is a private group of paired machines — your agents reach each other across every "
                "member node. Bare `qel subnet` shows the membership status view."),
      {});
  return f;
}

// With the subcommand optional, the command may stay empty; verb_run takes that as the status view
// rather than as an error.
qel::Result<Subnet, argparse::ParseError> verb_read(std::type_identity<Subnet>, argparse::Matches& m) {
  QEL_TRY(command, optional_group<SubnetCommand>(m, subnet_has_subcommand, parse_subnet_command));
  return Subnet{std::move(command)};
}

int verb_run(const Subnet& s, const Invocation& inv) {
  // Bare `qel subnet` is `qel subnet status` without options.
  if (!s.command) return cmd_subnet_status(std::nullopt, false, true, inv.json);
  return run_verb(*s.command, inv);
}

qel::Result<SubnetCommand, argparse::ParseError> parse_subnet_command(argparse::Matches& m) {
  return read_group<SubnetCommand>(m);
}

// The verb names come from SubnetCommand itself, so this test and the parser cannot drift apart.
bool subnet_has_subcommand(std::string_view name) { return names_verb<SubnetCommand>(name); }

std::string command_path(const SubnetCommand& c) { return std::string(verb_name(c)); }

// Assigned, not appended: subcommands already in the definition are replaced.
void define_subnet(argparse::CmdDef& subnet) { subnet.subs = verb_defs<SubnetCommand>(); }

}  // namespace qel::cli

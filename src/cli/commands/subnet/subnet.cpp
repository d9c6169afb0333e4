// `qel subnet`: bare, the membership status view; else one of its verbs.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Subnet>& verb_form(std::type_identity<Subnet>) {
  static const auto f = argparse::form<Subnet>(
      argparse::cmd("subnet")
          .subcommands(argparse::SubMode::Optional)
          .about("Subnet membership: status, create, show-code")
          .more("A subnet is a private group of paired machines — your agents reach each other across every "
                "member node. Bare `qel subnet` shows the membership status view."),
      {});
  return f;
}

std::expected<Subnet, argparse::ParseError> verb_read(std::type_identity<Subnet>, argparse::Matches& m) {
  QEL_TRY(command, optional_group<SubnetCommand>(m, subnet_has_subcommand, parse_subnet_command));
  return Subnet{std::move(command)};
}

int verb_run(const Subnet& s, const Invocation&) {
  // Bare `qel subnet` is `qel subnet status` without options.
  if (!s.command) return not_provided_yet("subnet status");
  return not_provided_yet("subnet " + command_path(*s.command));
}

}  // namespace qel::cli

// `qel update`: bare, bring the whole node current; else one of its verbs.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Update>& verb_form(std::type_identity<Update>) {
  static const auto f = argparse::form<Update>(
      argparse::cmd("update")
          .subcommands(argparse::SubMode::Optional)
          .about("Self-update: bare `qel update` brings the whole node current")
          .more("The bare form fetches + installs the latest core release, then updates every release-shipped "
                "adapter — one command. The invoking session survives it: installing cycles only the daemon's "
                "coordinator process, never the hosted terminals. `apply` is the explicit ack named by the "
                "update-consent notification; it re-verifies the staged release before touching the live "
                "daemon."),
      {});
  return f;
}

std::expected<Update, argparse::ParseError> verb_read(std::type_identity<Update>, argparse::Matches& m) {
  Update u;
  QEL_TRY(command, optional_group<UpdateCommand>(m, update_has_subcommand, parse_update_command));
  u.command = std::move(command);
  // The group's own switches, declared with its subcommands.
  QEL_TRY_VOID(argparse::take_into(m, "core_only", u.core_only));
  QEL_TRY_VOID(argparse::take_into(m, "restart", u.restart));
  return u;
}

int verb_run(const Update& u, const Invocation&) {
  if (!u.command) return not_provided_yet("update");
  return not_provided_yet("update " + command_path(*u.command));
}

}  // namespace qel::cli

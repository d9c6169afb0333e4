// `qel update`: bare, bring the whole node current; else one of its verbs.
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using argparse::Arg;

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
      {
          Arg::flag("core_only", &Update::core_only)
              .short_name('c')
              .help("Update the core binary only — skip the adapters leg of the bare composite"),
          Arg::flag("restart", &Update::restart)
              .help("The full-cycle form: fetch, update adapters, then finish by restarting the daemon onto "
                    "the new version (`update apply --finish`) as the final step — so the whole node, "
                    "coordinator and live agents, runs the new version when it returns. The restart bounces "
                    "hosted sessions (they come back automatically)"),
      });
  return f;
}

qel::Result<Update, argparse::ParseError> verb_read(std::type_identity<Update>, argparse::Matches& m) {
  Update u;
  QEL_TRY(command, optional_group<UpdateCommand>(m, update_has_subcommand, parse_update_command));
  u.command = std::move(command);
  QEL_TRY_VOID(form_of<Update>().fill(m, u));
  return u;
}

int verb_run(const Update& u, const Invocation& inv) {
  if (!u.command) return not_provided_yet("update");
  return run_verb(*u.command, inv);
}

}  // namespace qel::cli

namespace qel::cli::defs {

void define_update(argparse::CmdDef& update) {
  // The tree marks `update` so that these switches and a subcommand exclude each other.
  update.args = form_of<Update>().def.args;
  update.subs = verb_defs<UpdateAction>();
}

}  // namespace qel::cli::defs

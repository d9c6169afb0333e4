// `qel notif`: inspect and acknowledge notifications.
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// Declares the notif group as a command that must be given a subcommand, hands the matches to
// parse_notif_command, and runs the result through run_verb, which supplies the exit code.
const argparse::Form<Notif>& verb_form(std::type_identity<Notif>) {
  static const auto f =
      argparse::form<Notif>(argparse::cmd("notif")
                                .subcommands(argparse::SubMode::Required)
                                .about("Inspect and acknowledge notifications")
                                .more("Dismissal is the explicit ack — it latches and replicates subnet-wide."),
                            {});
  return f;
}

// A parse error leaves through QEL_TRY, so no Notif is made without its command.
qel::Result<Notif, argparse::ParseError> verb_read(std::type_identity<Notif>, argparse::Matches& m) {
  QEL_TRY(command, parse_notif_command(m));
  return Notif{std::move(command)};
}

int verb_run(const Notif& n, const Invocation& inv) { return run_verb(n.command, inv); }

}  // namespace qel::cli

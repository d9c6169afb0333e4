// `qel serve`: files and directories registered for serving.
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The field list is empty because Serve holds only its subcommand, which verb_read fills in.
const argparse::Form<Serve>& verb_form(std::type_identity<Serve>) {
  static const auto f =
      argparse::form<Serve>(argparse::cmd("serve")
                                .subcommands(argparse::SubMode::Required)
                                .about("Register local files and directories for node-prefixed HTTP serving"),
                            {});
  return f;
}

// A parse error from the subcommand is passed on before any Serve is built.
qel::Result<Serve, argparse::ParseError> verb_read(std::type_identity<Serve>, argparse::Matches& m) {
  QEL_TRY(command, parse_serve_command(m));
  return Serve{std::move(command)};
}

// Hands over to the chosen subcommand, whose status becomes the exit status.
int verb_run(const Serve& s, const Invocation& inv) { return run_verb(s.command, inv); }

}  // namespace qel::cli

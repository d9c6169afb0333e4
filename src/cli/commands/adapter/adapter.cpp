// `qel adapter`: what this node can drive and launch.
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Adapter>& verb_form(std::type_identity<Adapter>) {
  static const auto f = argparse::form<Adapter>(
      argparse::cmd("adapter")
          .subcommands(argparse::SubMode::Required)
          .about("Adapter registration: what this node can drive/launch")
          .more("The node-local registered set (one command for harness and shell adapters). Feeds "
                "creation-time adapter selection, shell discovery, and the self-update ripple."),
      {});
  return f;
}

qel::Result<Adapter, argparse::ParseError> verb_read(std::type_identity<Adapter>, argparse::Matches& m) {
  QEL_TRY(command, parse_adapter_command(m));
  return Adapter{std::move(command)};
}

int verb_run(const Adapter& a, const Invocation& inv) { return run_verb(a.command, inv); }

}  // namespace qel::cli

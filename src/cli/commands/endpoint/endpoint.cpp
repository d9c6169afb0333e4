// `qel endpoint`: bare, the merged listing; else one of its verbs.
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// Declares the bare `qel endpoint` group and hands control on. The form makes the verb optional,
// verb_read stores whichever verb was parsed, and verb_run either starts the listing or passes the
// held command to run_verb.
const argparse::Form<Endpoint>& verb_form(std::type_identity<Endpoint>) {
  static const auto f = argparse::form<Endpoint>(
      argparse::cmd("endpoint")
          .subcommands(argparse::SubMode::Optional)
          .about("Endpoint operations: list, lifecycle, fork, digest, access")
          .more("Every verb that acts on one endpoint lives here. Bare `qel endpoint` renders the merged "
                "listing — every member subnet's endpoints grouped by subnet, this session's own endpoint "
                "pinned distinctly at the top."),
      {});
  return f;
}

// The command stays empty when no verb was typed, and that emptiness is what verb_run tests.
qel::Result<Endpoint, argparse::ParseError> verb_read(std::type_identity<Endpoint>, argparse::Matches& m) {
  QEL_TRY(command, optional_group<EndpointCommand>(m, endpoint_has_subcommand, parse_endpoint_command));
  return Endpoint{std::move(command)};
}

// The three false values are detail, show_all and workers, in the order the `list` verb passes
// them; --json still applies to the bare form.
int verb_run(const Endpoint& e, const Invocation& inv) {
  // Bare `qel endpoint` is `qel endpoint list` with default options.
  if (!e.command) return cmd_endpoint_list(std::nullopt, false, false, false, inv.json);
  return run_verb(*e.command, inv);
}

}  // namespace qel::cli

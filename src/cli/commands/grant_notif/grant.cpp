// `qel grant`: the consent grant store, one of its verbs.
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// Declares the grant group as a command that must be given a subcommand, reads the chosen one into
// a GrantAction, and passes that action to run_verb, whose return value becomes the exit code.
const argparse::Form<Grant>& verb_form(std::type_identity<Grant>) {
  static const auto f = argparse::form<Grant>(
      argparse::cmd("grant")
          .subcommands(argparse::SubMode::Required)
          .about("Consent grant store: gated capabilities held on this node")
          .more("Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                "interactively; `add` is the durable allow-always answer."),
      {});
  return f;
}

// QEL_TRY returns the ParseError early, so a Grant is built only around an action that was read.
qel::Result<Grant, argparse::ParseError> verb_read(std::type_identity<Grant>, argparse::Matches& m) {
  QEL_TRY(action, read_group<GrantAction>(m));
  return Grant{std::move(action)};
}

int verb_run(const Grant& g, const Invocation& inv) { return run_verb(g.action, inv); }

}  // namespace qel::cli

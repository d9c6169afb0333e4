// `qel seal`: wax seals, one of its verbs.
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<Seal>& verb_form(std::type_identity<Seal>) {
  static const auto f = argparse::form<Seal>(
      argparse::cmd("seal")
          .subcommands(argparse::SubMode::Required)
          .about("Wax seals: mint a citable proof of user authority over content")
          .more("The mint runs the TOTP human-presence ceremony at the minter's attached controller; the read "
                "verbs (describe/verify) live under `qel api seal`."),
      {});
  return f;
}

qel::Result<Seal, argparse::ParseError> verb_read(std::type_identity<Seal>, argparse::Matches& m) {
  QEL_TRY(action, read_group<SealAction>(m));
  return Seal{std::move(action)};
}

int verb_run(const Seal& s, const Invocation& inv) { return run_verb(s.action, inv); }

}  // namespace qel::cli

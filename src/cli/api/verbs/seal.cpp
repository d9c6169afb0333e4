// `qel api seal`: the wax seals, read-only, one of the verbs listed by `SealVerb`.
#include "cli/api/verbs/api_verbs.hpp"
#include "platform/result.hpp"

namespace qel::cli {

const argparse::Form<ApiSeal>& verb_form(std::type_identity<ApiSeal>) {
  static const auto f = argparse::form<ApiSeal>(
      argparse::cmd("seal")
          .subcommands(argparse::SubMode::Required)
          .about("Wax seals: read a durable, citable proof of user authority over specific content. Read-only; "
                 "answers on any member node of the seal's binding subnet")
          .subs(verb_defs<SealVerb>()),
      {});
  return f;
}

// The nested verb is a variant, so it is parsed by its own group reader and then moved into
// ApiSeal. QEL_TRY returns a parse error at once.
qel::Result<ApiSeal, argparse::ParseError> verb_read(std::type_identity<ApiSeal>, argparse::Matches& m) {
  QEL_TRY(verb, parse_seal_verb(m));
  return ApiSeal{std::move(verb)};
}

// std::visit picks the verb_run overload for the held type, so a new alternative in SealVerb needs
// its own overload before this compiles.
int verb_run(const ApiSeal& s, const api::ApiInvocation& inv) {
  return std::visit([&](const auto& r) { return verb_run(r, inv); }, s.verb);
}

qel::Result<SealVerb, argparse::ParseError> parse_seal_verb(argparse::Matches& seal) {
  return read_group<SealVerb>(seal);
}

}  // namespace qel::cli

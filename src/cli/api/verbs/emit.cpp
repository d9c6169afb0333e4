// `qel api emit`: a shell's sensory payload to its owner's live session.
#include "cli/api/verbs/api_verbs.hpp"

#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_shell.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiEmit>& verb_form(std::type_identity<ApiEmit>) {
  static const auto f = argparse::form<ApiEmit>(
      argparse::cmd("emit").about(
          "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never spooled, "
          "dropped with a diagnostic when the owner isn't live. The link token is the auth"),
      {
          api::id_arg<ApiEmit>(),
          Arg::opt("type", &ApiEmit::type).required(),
          Arg::pos("payload", 2, &ApiEmit::payload)
              .required()
              .help("The sensory payload (descriptive text / encoded blob reference)"),
          Arg::opt("link", &ApiEmit::link).required().help(api::link_help),
      });
  return f;
}

int verb_run(const ApiEmit& e, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    auto token = api::link_token_arg(e.link);
    if (!token) {
      proto::oneline::emit(token.error());
      return 1;
    }
    return api::emit(e.id, e.type, e.payload, *token);
  });
}

}  // namespace qel::cli

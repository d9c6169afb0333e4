// `qel api presence`: user and agent presence at an endpoint.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_presence.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiPresence>& verb_form(std::type_identity<ApiPresence>) {
  static const auto f = argparse::form<ApiPresence>(
      argparse::cmd("presence").about("Report user/agent presence at this endpoint"),
      api::with_auth<ApiPresence>({api::id_arg<ApiPresence>()}));
  return f;
}

// The id serves twice, as the endpoint the caller is checked against and as the one reported on.
// Both uses must keep the same value, or a caller proven for one endpoint would read another's
// presence.
int verb_run(const ApiPresence& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_authenticated(v.id, v.auth, [&] { return api::presence(v.id); });
  });
}

}  // namespace qel::cli

// `qel api driven-by`: which node, if any, drives an endpoint.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_presence.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiDrivenBy>& verb_form(std::type_identity<ApiDrivenBy>) {
  static const auto f = argparse::form<ApiDrivenBy>(
      argparse::cmd("driven-by").about("Report which node (if any) is remote-driving this endpoint"),
      api::with_auth<ApiDrivenBy>({api::id_arg<ApiDrivenBy>()}));
  return f;
}

int verb_run(const ApiDrivenBy& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_authenticated(v.id, v.auth, [&] { return api::driven_by(v.id); });
  });
}

}  // namespace qel::cli

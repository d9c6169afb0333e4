// `qel api presence`: user and agent presence at an endpoint.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiPresence>& verb_form(std::type_identity<ApiPresence>) {
  static const auto f = argparse::form<ApiPresence>(
      argparse::cmd("presence").about("Report user/agent presence at this endpoint"),
      api::with_auth<ApiPresence>({api::id_arg<ApiPresence>()}));
  return f;
}

int verb_run(const ApiPresence&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

// `qel api shutdown`: the graceful signoff of a live agent.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiShutdown>& verb_form(std::type_identity<ApiShutdown>) {
  static const auto f = argparse::form<ApiShutdown>(
      argparse::cmd("shutdown").about(
          "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `qel shutdown` "
          "lifecycle path"),
      api::with_auth<ApiShutdown>({api::id_arg<ApiShutdown>()}));
  return f;
}

int verb_run(const ApiShutdown&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

// `qel api shutdown`: the graceful signoff of a live agent.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/session/api_shutdown.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiShutdown>& verb_form(std::type_identity<ApiShutdown>) {
  static const auto f = argparse::form<ApiShutdown>(
      argparse::cmd("shutdown").about(
          "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop"),
      api::with_auth<ApiShutdown>({api::id_arg<ApiShutdown>()}));
  return f;
}

// Passes ctx.manifest itself and the adapter directory, where other verbs pass manifest_ptr().
// Both are read by reference when the callback runs, so the signoff must finish before
// with_context returns, as ctx belongs to that call.
int verb_run(const ApiShutdown& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    return api::run_authenticated(v.id, v.auth, [&] { return api::shutdown(v.id, ctx.manifest, ctx.adapter_dir); });
  });
}

}  // namespace qel::cli

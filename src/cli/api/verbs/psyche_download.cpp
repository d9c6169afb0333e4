// `qel api psyche-download`: the agent's resume context, for the harness's session start to inject.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_psyche_download.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

// The id is the only argument of the verb itself; the rest of the list comes from with_auth. The
// static keeps one form for all calls.
const argparse::Form<ApiPsycheDownload>& verb_form(std::type_identity<ApiPsycheDownload>) {
  static const auto f = argparse::form<ApiPsycheDownload>(
      argparse::cmd("psyche-download").about(
          "Emit the agent's resume context (its durable role, live and project notes, plus any context saved at a "
          "signoff and not yet merged, as pending slices) to stdout, for the harness adapter's SessionStart hook to inject as additional context"),
      api::with_auth<ApiPsycheDownload>({api::id_arg<ApiPsycheDownload>()}));
  return f;
}

// The context is emitted from inside the authenticated callback, so a caller who fails the check
// gets none of it. The manifest pointer is fetched when the callback runs, through a reference to
// ctx.
int verb_run(const ApiPsycheDownload& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    return api::run_authenticated(v.id, v.auth, [&] { return api::psyche_download(v.id, ctx.manifest_ptr()); });
  });
}

}  // namespace qel::cli

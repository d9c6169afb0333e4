// `qel api owner-shutdown`: a shell suspends its linked owner, when the manifest grants it.
#include "cli/api/verbs/api_verbs.hpp"

#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_shell.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

// Both arguments are required, so verb_run can use the link without testing for its presence. The
// list is not wrapped in with_auth, as the link token takes that place.
const argparse::Form<ApiOwnerShutdown>& verb_form(std::type_identity<ApiOwnerShutdown>) {
  static const auto f = argparse::form<ApiOwnerShutdown>(
      argparse::cmd("owner-shutdown")
          .about("A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest "
                 "`can_shutdown` pre-consent grant, fail-closed. The firing shell cascades offline with its "
                 "siblings, by design"),
      {
          Arg::pos("id", 1, &ApiOwnerShutdown::id).required().help(api::shell_id_help),
          Arg::opt("link", &ApiOwnerShutdown::link).required().help(api::link_help),
      });
  return f;
}

int verb_run(const ApiOwnerShutdown& o, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    // The `--link` text is turned into a token before anything is suspended. On failure the error
    // is printed as one line and the exit code is 1, so owner_shutdown is never called without a
    // token.
    auto token = api::link_token_arg(o.link);
    if (!token) {
      proto::oneline::emit(token.error());
      return 1;
    }
    return api::owner_shutdown(o.id, *token);
  });
}

}  // namespace qel::cli

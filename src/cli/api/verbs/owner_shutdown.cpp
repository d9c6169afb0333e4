// `qel api owner-shutdown`: a shell suspends its linked owner, when the manifest grants it.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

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

int verb_run(const ApiOwnerShutdown&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

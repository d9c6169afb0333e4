// `qel api access-refresh`: the subnet-wide access fallbacks, read again.
#include "cli/api/api_access.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiAccessRefresh>& verb_form(std::type_identity<ApiAccessRefresh>) {
  static const auto f = argparse::form<ApiAccessRefresh>(
      argparse::cmd("access-refresh")
          .about("Re-read the subnet-wide access fallbacks this node captured when it joined, after the subnet's "
                 "mode has changed")
          .more("Updates only the fallbacks the subnet supplies, never the access rules you set on this node, which "
                "stay yours. Only this node's engine room may run it, and only for a subnet it has been empowered "
                "over."),
      api::with_auth<ApiAccessRefresh>({
          Arg::pos("subnet", 1, &ApiAccessRefresh::subnet)
              .required()
              .help("The subnet whose captured fallbacks to refresh"),
          Arg::pos("id", 2, &ApiAccessRefresh::id).required().help(api::caller_id_help),
      }));
  return f;
}

int verb_run(const ApiAccessRefresh& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::access_refresh(v.id, v.subnet, api::token_source(v.auth.token, v.auth.session_id));
  });
}

}  // namespace qel::cli

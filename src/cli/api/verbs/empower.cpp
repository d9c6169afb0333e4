// `qel api empower`: authority over a subnet's surface modes, for this session.
#include "cli/api/api_access.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiEmpower>& verb_form(std::type_identity<ApiEmpower>) {
  static const auto f = argparse::form<ApiEmpower>(
      argparse::cmd("empower")
          .about("Gain authority over a subnet's control-surface modes by proving that subnet's admin code, for the "
                 "rest of this session")
          .more("Only this node's engine room may run it. The grant ends when the session ends or the controller "
                "detaches — it is never stored."),
      api::with_auth<ApiEmpower>({
          Arg::pos("subnet", 1, &ApiEmpower::subnet).required().help("The subnet to gain authority over"),
          Arg::pos("id", 2, &ApiEmpower::id).required().help(api::caller_id_help),
          Arg::opt("admin_code", &ApiEmpower::admin_code).required().help("The subnet's current admin code"),
      }));
  return f;
}

int verb_run(const ApiEmpower& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::empower(v.id, v.subnet, v.admin_code, api::token_source(v.auth.token, v.auth.session_id));
  });
}

}  // namespace qel::cli

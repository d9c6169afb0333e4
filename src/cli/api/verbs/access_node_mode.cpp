// `qel api access-node-mode`: this node's default posture for callers no rule names.
#include "cli/api/api_access.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiAccessNodeMode>& verb_form(std::type_identity<ApiAccessNodeMode>) {
  static const auto f = argparse::form<ApiAccessNodeMode>(
      argparse::cmd("access-node-mode")
          .about("Set this node's own default posture for callers no rule names")
          .more("Only this node's engine room may run it. It sets the node-wide default; the rules you wrote for "
                "particular endpoints and nodes are untouched."),
      api::with_auth<ApiAccessNodeMode>({
          Arg::pos("mode", 1, &ApiAccessNodeMode::mode)
              .required()
              .possible_values({"open", "closed"})
              .help("`open` (callers allowed unless a rule denies) or `closed` (callers blocked unless a rule allows)"),
          Arg::pos("id", 2, &ApiAccessNodeMode::id).required().help(api::caller_id_help),
      }));
  return f;
}

int verb_run(const ApiAccessNodeMode& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::access_node_mode(v.id, v.mode == "closed", api::token_source(v.auth.token, v.auth.session_id));
  });
}

}  // namespace qel::cli

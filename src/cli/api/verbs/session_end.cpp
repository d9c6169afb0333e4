// `qel api session-end`: the soft teardown, or with --erase the hard wipe.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_boundary.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiSessionEnd>& verb_form(std::type_identity<ApiSessionEnd>) {
  static const auto f = argparse::form<ApiSessionEnd>(
      argparse::cmd("session-end").about("Soft teardown (spool/history preserved); `--erase` hard-wipes"),
      api::with_auth<ApiSessionEnd>({api::id_arg<ApiSessionEnd>(), Arg::flag("erase", &ApiSessionEnd::erase)}));
  return f;
}

// `--erase` is carried through as a boolean, and the choice between the soft teardown and the wipe
// is made in api::session_end. Either way the call sits inside the authenticated callback, so
// nothing is torn down before the caller is checked.
int verb_run(const ApiSessionEnd& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_authenticated(v.id, v.auth, [&] { return api::session_end(v.id, v.erase); });
  });
}

}  // namespace qel::cli

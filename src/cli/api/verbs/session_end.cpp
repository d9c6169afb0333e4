// `qel api session-end`: the soft teardown, or with --erase the hard wipe.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiSessionEnd>& verb_form(std::type_identity<ApiSessionEnd>) {
  static const auto f = argparse::form<ApiSessionEnd>(
      argparse::cmd("session-end").about("Soft teardown (spool/history preserved); `--erase` hard-wipes"),
      api::with_auth<ApiSessionEnd>({api::id_arg<ApiSessionEnd>(), Arg::flag("erase", &ApiSessionEnd::erase)}));
  return f;
}

int verb_run(const ApiSessionEnd&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

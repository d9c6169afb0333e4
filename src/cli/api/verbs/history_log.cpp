// `qel api history-log`: normalized history into the native store.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiHistoryLog>& verb_form(std::type_identity<ApiHistoryLog>) {
  static const auto f = argparse::form<ApiHistoryLog>(
      argparse::cmd("history-log").about("Append normalized history (body on stdin) to the native history store"),
      api::with_auth<ApiHistoryLog>({api::id_arg<ApiHistoryLog>()}));
  return f;
}

int verb_run(const ApiHistoryLog&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

// `qel api history-log`: normalized history into the native store.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_entries.hpp"
#include "cli/api/api_state.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiHistoryLog>& verb_form(std::type_identity<ApiHistoryLog>) {
  static const auto f = argparse::form<ApiHistoryLog>(
      argparse::cmd("history-log").about("Append normalized history (body on stdin) to the native history store"),
      api::with_auth<ApiHistoryLog>({api::id_arg<ApiHistoryLog>()}));
  return f;
}

int verb_run(const ApiHistoryLog& h, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    // Standard input is read only once the caller is proven.
    return api::run_authenticated(h.id, h.auth, [&] { return api::history_log(h.id, api::read_stdin_to_end()); });
  });
}

}  // namespace qel::cli

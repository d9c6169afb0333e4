// `qel api echo-gate`: the echo-gate sentinel, set or cleared directly.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_state.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiEchoGate>& verb_form(std::type_identity<ApiEchoGate>) {
  static const auto f = argparse::form<ApiEchoGate>(
      argparse::cmd("echo-gate").about("Manage the echo-gate sentinel directly"),
      api::with_auth<ApiEchoGate>({
          Arg::pos("action", 1, &ApiEchoGate::action).required().possible_values({"set", "clear"}),
          Arg::pos("id", 2, &ApiEchoGate::id).required(),
      }));
  return f;
}

int verb_run(const ApiEchoGate& e, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_authenticated(e.id, e.auth, [&] { return api::echo_gate(e.id, e.action); });
  });
}

}  // namespace qel::cli

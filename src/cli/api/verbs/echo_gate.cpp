// `qel api echo-gate`: the echo-gate sentinel, set or cleared directly.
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

int verb_run(const ApiEchoGate&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

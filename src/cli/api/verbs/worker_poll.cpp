// `qel api worker-poll`: drain a worker perch's messages.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiWorkerPoll>& verb_form(std::type_identity<ApiWorkerPoll>) {
  static const auto f = argparse::form<ApiWorkerPoll>(
      argparse::cmd("worker-poll").about("Drain a worker perch's messages"),
      api::with_auth<ApiWorkerPoll>({api::id_arg<ApiWorkerPoll>()}));
  return f;
}

int verb_run(const ApiWorkerPoll&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

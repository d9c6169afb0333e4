// `qel api worker-poll`: drain a worker perch's messages.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_workers.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiWorkerPoll>& verb_form(std::type_identity<ApiWorkerPoll>) {
  static const auto f = argparse::form<ApiWorkerPoll>(
      argparse::cmd("worker-poll").about("Drain a worker perch's messages"),
      api::with_auth<ApiWorkerPoll>({api::id_arg<ApiWorkerPoll>()}));
  return f;
}

int verb_run(const ApiWorkerPoll& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_parent_authenticated(v.id, v.auth, [&] { return api::worker_poll(v.id); });
  });
}

}  // namespace qel::cli

// `qel api worker-stop`: tear down a worker perch.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_workers.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiWorkerStop>& verb_form(std::type_identity<ApiWorkerStop>) {
  static const auto f = argparse::form<ApiWorkerStop>(
      argparse::cmd("worker-stop").about("Tear down a worker perch"),
      api::with_auth<ApiWorkerStop>({api::id_arg<ApiWorkerStop>()}));
  return f;
}

int verb_run(const ApiWorkerStop& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_parent_authenticated(v.id, v.auth, [&] { return api::worker_stop(v.id); });
  });
}

}  // namespace qel::cli

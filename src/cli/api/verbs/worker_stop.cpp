// `qel api worker-stop`: tear down a worker perch.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiWorkerStop>& verb_form(std::type_identity<ApiWorkerStop>) {
  static const auto f = argparse::form<ApiWorkerStop>(
      argparse::cmd("worker-stop").about("Tear down a worker perch"),
      api::with_auth<ApiWorkerStop>({api::id_arg<ApiWorkerStop>()}));
  return f;
}

int verb_run(const ApiWorkerStop&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

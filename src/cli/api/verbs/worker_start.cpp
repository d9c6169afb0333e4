// `qel api worker-start`: a nested worker perch under a parent, its id minted here.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_workers.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiWorkerStart>& verb_form(std::type_identity<ApiWorkerStart>) {
  static const auto f = argparse::form<ApiWorkerStart>(
      argparse::cmd("worker-start")
          .about("Create a nested worker perch under a parent. The worker id is minted by qel-core (`{parent}-w{N}`) "
                 "and echoed as the bare id on stdout — the caller does NOT pass one. `--agent-id`/`--agent-type` "
                 "are optional correlation metadata, never the perch identity"),
      api::with_auth<ApiWorkerStart>({
          Arg::pos("parent", 1, &ApiWorkerStart::parent).required(),
          Arg::opt("agent_id", &ApiWorkerStart::agent_id).help("Adapter's own agent id (correlation metadata only)"),
          Arg::opt("agent_type", &ApiWorkerStart::agent_type)
              .help("Adapter's own agent type (correlation metadata only)"),
      }));
  return f;
}

int verb_run(const ApiWorkerStart& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_authenticated(v.parent, v.auth, [&] {
      return api::worker_start(v.parent, v.agent_id, v.agent_type,
                               api::token_source(v.auth.token, v.auth.session_id).session_id);
    });
  });
}

}  // namespace qel::cli

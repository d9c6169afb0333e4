// `qel api seed`: a harness-hosted startup leaves its session id keyed by parent pid.
#include "cli/api/api_dispatch.hpp"
#include "cli/api/session/api_seed.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiSeed>& verb_form(std::type_identity<ApiSeed>) {
  static const auto f = argparse::form<ApiSeed>(
      argparse::cmd("seed").about("Harness-hosted startup: record an ephemeral seed keyed by parent pid"),
      {
          Arg::opt("pid", &ApiSeed::pid).parser(argparse::u32_parser).required(),
          Arg::opt("session_id", &ApiSeed::session_id).required(),
      });
  return f;
}

int verb_run(const ApiSeed& s, const api::ApiInvocation& inv) {
  // A seed without a session id is a usage error; no daemon is started for it.
  if (s.session_id.empty()) return api::seed(s.pid, "");
  return api::with_context(inv, [&](const api::ApiContext&) { return api::seed(s.pid, s.session_id); });
}

}  // namespace qel::cli

// `qel api digest-entry`: one digest record for an adapter without a log.
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiDigestEntry>& verb_form(std::type_identity<ApiDigestEntry>) {
  static const auto f = argparse::form<ApiDigestEntry>(
      argparse::cmd("digest-entry").about(
          "Push one digest-record (the published contract JSON line, on stdin) for a log-less adapter — appended to the "
          "perch's digest store, tailed by the session-digest projection"),
      api::with_auth<ApiDigestEntry>({api::id_arg<ApiDigestEntry>()}));
  return f;
}

int verb_run(const ApiDigestEntry&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

// `qel api digest-entry`: one digest record for an adapter without a log.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_entries.hpp"
#include "cli/api/api_state.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

const argparse::Form<ApiDigestEntry>& verb_form(std::type_identity<ApiDigestEntry>) {
  static const auto f = argparse::form<ApiDigestEntry>(
      argparse::cmd("digest-entry").about(
          "Push one digest record (one JSON line, on stdin) for an adapter that keeps no log of its own — appended to "
          "the endpoint's digest store"),
      api::with_auth<ApiDigestEntry>({api::id_arg<ApiDigestEntry>()}));
  return f;
}

int verb_run(const ApiDigestEntry& d, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    // Standard input is read only once the caller is proven.
    return api::run_authenticated(d.id, d.auth, [&] { return api::digest_entry(d.id, api::read_stdin_to_end()); });
  });
}

}  // namespace qel::cli

// `qel api boundary`: a context clear or compact rebinds the perch to a new session.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_boundary.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiBoundary>& verb_form(std::type_identity<ApiBoundary>) {
  static const auto f = argparse::form<ApiBoundary>(
      argparse::cmd("boundary")
          .about("Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)"),
      api::with_auth<ApiBoundary>({
          Arg::pos("mode", 1, &ApiBoundary::mode).required().possible_values({"clear", "compact"}),
          Arg::pos("id", 2, &ApiBoundary::id).required(),
          Arg::opt("to_session", &ApiBoundary::to_session)
              .long_name("to-session-id")
              .required()
              .help("The new session id to rebind the perch to"),
      }));
  return f;
}

int verb_run(const ApiBoundary& v, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::run_authenticated(v.id, v.auth, [&] { return api::boundary(v.mode, v.id, v.to_session); });
  });
}

}  // namespace qel::cli

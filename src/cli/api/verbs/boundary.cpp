// `qel api boundary`: a context clear or compact rebinds the perch to a new session.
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

int verb_run(const ApiBoundary&, const api::ApiInvocation& inv) { return api::not_provided(inv); }

}  // namespace qel::cli

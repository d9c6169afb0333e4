// `qel api io-events`: the delta-cursored poll of an endpoint's IO events.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_io_events.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

// The form is a function-local static, built on the first call and returned by reference, so the
// reference stays valid for later calls. The argument list passes through with_auth, and that is
// why verb_run can read e.auth although no auth option is listed here.
const argparse::Form<ApiIoEvents>& verb_form(std::type_identity<ApiIoEvents>) {
  static const auto f = argparse::form<ApiIoEvents>(
      argparse::cmd("io-events")
          .about("The delta-cursored IO EVENT poll a harness adapter reads through. Answers the events this caller "
                 "has not been shown and nothing else. `--session-id <sid>` keeps a per-session cursor the way "
                 "`now-signal` keeps seen-sets — **the same flag that authenticates the call**, because the harness "
                 "session is one identity and two flags spelt one apart would be two ways to be wrong about it. "
                 "`--after <seq>` lets a caller carry its own cursor instead, the way `endpoint digest --after` "
                 "does. One of the two is required, because a poll with no cursor could only replay the log")
          .more("**A new session's first poll sees NOTHING and seeds silently** — history is `endpoint digest`'s "
                "job. Use `--json` for the adapter-facing envelope, which is emitted even when it is empty.")
          .more("**Authenticated like `api poll`**, and for the same reason: this hands back the session's verbatim "
                "user input and agent output, which is the payload class addressed to the endpoint's occupant. A "
                "`--token` caller has no session identity and therefore uses `--after`."),
      api::with_auth<ApiIoEvents>({
          Arg::pos("id", 1, &ApiIoEvents::id).required().help("The endpoint whose events to read"),
          Arg::opt("after", &ApiIoEvents::after)
              .parser(argparse::u64_parser)
              .help("Cursor: answer only with events newer than this seq. Wins over the session cursor when both "
                    "are given, and writes no session cursor"),
          Arg::opt("limit", &ApiIoEvents::limit)
              .parser(argparse::u64_parser)
              .help("Cap how many events one poll answers with. The rest are NOT dropped — they are the next poll's "
                    "first rows, and the answer says it capped"),
      }));
  return f;
}

// Two cursors can reach api::io_events, the session id and --after, and both are handed over as
// given. This function does not choose between them.
int verb_run(const ApiIoEvents& e, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    // The cursor is keyed by --session-id as given; a caller proven through the
    // environment or a token carries its own cursor, and an empty id names no session.
    auto session = e.auth.session_id;
    // An empty id becomes no session at all, so `--session-id ""` never reaches io_events as a
    // session whose name is the empty string. Only the local copy is reset: run_authenticated
    // still gets e.auth as it was parsed, with the empty id in it.
    if (session && session->empty()) session.reset();
    // The poll sits inside the callback, so reading events waits on the caller check. The lambda
    // captures session, e and ctx by reference, and these live only until this call returns, so it
    // must not be kept for later.
    return api::run_authenticated(e.id, e.auth, [&] {
      return api::io_events(e.id, session, e.after, e.limit, ctx.json);
    });
  });
}

}  // namespace qel::cli

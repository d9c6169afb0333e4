// `qel api state`: the activity state, with the turn's IO payload when one is given.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_state.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiState>& verb_form(std::type_identity<ApiState>) {
  static const auto f = argparse::form<ApiState>(
      argparse::cmd("state")
          .about("Set activity state busy|idle (also arms the echo-gate sentinel)")
          .more("Optionally carries the turn's IO payload for the event funnel: `busy` carries the USER_INPUT "
                "payload, `idle` the AGENT_OUTPUT end-of-turn payload. With no payload the call behaves exactly as "
                "it always has and emits nothing."),
      api::with_auth<ApiState>({
          Arg::pos("state", 1, &ApiState::state).required().possible_values({"busy", "idle"}),
          Arg::pos("id", 2, &ApiState::id).required(),
          Arg::flag("no_gate", &ApiState::no_gate),
          Arg::flag("payload_stdin", &ApiState::payload_stdin)
              .help("Read the IO payload from **stdin**. Explicit because this verb is fired by adapters on every "
                    "hook: sniffing a non-tty stdin would block forever on an inherited-but-idle pipe, wedging the "
                    "hook"),
          Arg::opt("payload_file", &ApiState::payload_file).help("Read the IO payload from a file"),
          Arg::flag("mid", &ApiState::mid)
              .help("This payload is a MID-TURN span of agent output, not the turn's close: it is reported `busy` "
                    "(the agent is still working) and is still `AGENT_OUTPUT`. Refused at `idle`, and refused with "
                    "no payload — both are contradictions rather than events"),
      }));
  return f;
}

// The order is read, check, authenticate, set. The first two steps can end the call with their own
// exit code, before run_authenticated is reached.
int verb_run(const ApiState& s, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    // The payload is read before the caller is judged, so a refused hook still
    // drains the pipe it was handed.
    auto payload = api::read_state_payload(s.payload_stdin, s.payload_file);
    // The error value is itself the exit code. A successful read may still hold no payload, which
    // is why the next line asks has_value() on the inner optional.
    if (!payload) return payload.error();
    // `--mid` is judged against both the state and the payload, so this has to follow the read. A
    // contradictory call is turned away before any state is set.
    if (auto m = api::check_mid_flags(s.state, s.mid, payload->has_value()); !m) return m.error();
    const auto* mf = ctx.manifest_ptr();
    // Shortform needs a manifest with an io section whose compliance is set; without one it is
    // false. Given those, an unset shortform counts as true and only an explicit false turns it
    // off. The null test on mf must come first, since there may be no manifest.
    const bool shortform = mf && mf->io && mf->io->compliance && mf->io->shortform.value_or(true);
    // The payload is read outside and only referred to here, so the callback does no reading of
    // its own.
    return api::run_authenticated(s.id, s.auth, [&] {
      return api::set_state(s.id, s.state, s.no_gate, *payload, shortform, s.mid);
    });
  });
}

}  // namespace qel::cli

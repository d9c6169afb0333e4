// `qel api bind`: the post-spawn bind of a session to its perch.
#include "cli/api/session/api_bind.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiBind>& verb_form(std::type_identity<ApiBind>) {
  static const auto f = argparse::form<ApiBind>(
      argparse::cmd("bind").about("Post-spawn bind of a session to its perch"),
      api::with_auth<ApiBind>({
          api::id_arg<ApiBind>(),
          Arg::opt("bind_session", &ApiBind::bind_session)
              .long_name("set-session-id")
              .help("The session id discovered post-spawn, written into the perch record"),
          Arg::opt("subnet", &ApiBind::subnet).help("Anchor subnet for a NEW endpoint (see `listen`)"),
          Arg::opt("endpoint_type", &ApiBind::endpoint_type)
              .long_name("type")
              .default_value("live_agent")
              .help("The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent host); a "
                    "non-agent endpoint — e.g. a `gateway` — binds with its own open-type tag. A revive keeps the "
                    "prior type unless this overrides it"),
      }));
  return f;
}

int verb_run(const ApiBind& b, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    return api::bind_verb(
        api::BindArgs{b.id, b.bind_session, b.auth.session_id, ctx.adapter_spec, b.subnet, b.endpoint_type});
  });
}

}  // namespace qel::cli

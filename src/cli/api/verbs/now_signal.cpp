// `qel api now-signal`: the situational-awareness funnel, new items only.
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_now_signal.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

// Both text options default to the empty string, so a hook that leaves out `--user_input` gives
// the same call as one that passes "". The session is required because the seen-sets are keyed by
// it. It is a plain option of this verb, not one added by with_auth.
const argparse::Form<ApiNowSignal>& verb_form(std::type_identity<ApiNowSignal>) {
  static const auto f = argparse::form<ApiNowSignal>(
      argparse::cmd("now-signal")
          .about("The ONE situational-awareness funnel: per-category XML under `<QEL-NOW-SIGNAL>`, DELTA-ONLY "
                 "against per-session seen-sets, so a poll with nothing new prints NOTHING. Built to be injected on "
                 "every turn-boundary hook"),
      {
          Arg::pos("id", 1, &ApiNowSignal::id).required().help(api::caller_id_help),
          Arg::opt("session", &ApiNowSignal::session)
              .required()
              .help("The harness session id keying every category's seen-set. A `/clear` is a new session and is "
                    "entitled to the picture once"),
          Arg::opt("user_input", &ApiNowSignal::user_input)
              .default_value("")
              .help("The user's words this turn (ENDPOINT_MENTIONS, HINTS, MONICS)"),
          Arg::opt("agent_output", &ApiNowSignal::agent_output)
              .default_value("")
              .help("The agent's words this turn (MONICS, HINTS)"),
          Arg::flag("spec_manifest", &ApiNowSignal::spec_manifest)
              .help("Take the category tuning from the manifest's `[io.now_signal]`"),
          Arg::opt("spec_file", &ApiNowSignal::spec_file)
              .parser(argparse::path_parser)
              .help("Take the category tuning from this JSON file. Wins over `--spec-manifest`; unreadable or "
                    "malformed reads as the default picture, never as a refusal"),
      });
  return f;
}

// Works in two steps inside one context: first the category tuning is settled, then the signal is
// produced with it. No run_authenticated step stands between them.
int verb_run(const ApiNowSignal& n, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    // The flag and the file are both passed on, so the choice between manifest tuning and file
    // tuning is made in now_signal_spec and not here. The manifest pointer is handed over even
    // when `--spec-manifest` is absent; the boolean beside it tells whether it was asked for.
    auto tuning = api::now_signal_spec(ctx.manifest_ptr(), n.spec_manifest, n.spec_file);
    return api::now_signal(ctx.manifest_ptr(), n.id, n.session, n.user_input, n.agent_output, tuning);
  });
}

}  // namespace qel::cli

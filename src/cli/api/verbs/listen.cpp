// `qel api listen`: consume a seed and hold the perch and its relay loop.
#include "cli/api/api_dispatch.hpp"
#include "cli/api/session/api_listen.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

// Unlike the polling verbs, this form takes its list without with_auth, so ApiListen gains no auth
// options from it. Only `--once` and the overrides are declared here. What each option falls back
// to when left out is settled past this form, since no default_value is given.
const argparse::Form<ApiListen>& verb_form(std::type_identity<ApiListen>) {
  static const auto f = argparse::form<ApiListen>(
      argparse::cmd("listen").about("Consume a seed and hold the perch + relay loop (blocks)"),
      {
          api::id_arg<ApiListen>(),
          Arg::opt("parent_pid", &ApiListen::parent_pid)
              .parser(argparse::u32_parser)
              .help("Override the parent-pid anchor (defaults to the self-discovered PPID)"),
          Arg::flag("once", &ApiListen::once).help("Drain backlog + one receive cycle, then exit (testability)"),
          Arg::opt("subnet", &ApiListen::subnet)
              .help("Anchor subnet for a NEW endpoint (required on a multi-subnet node — the anchor is assigned at "
                    "creation, never guessed)"),
          Arg::opt("session_id", &ApiListen::session_id)
              .help("Bind from this session id when the ephemeral seed is gone (a session going live late, or after "
                    "a daemon restart). With no live seed and no session id, listen refuses (NO_SEED)"),
      });
  return f;
}

int verb_run(const ApiListen& l, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    // ListenArgs is filled by position, so the order here must follow its declaration. The id and
    // the overrides come from the command line, while the adapter spec and the manifest come from
    // the context.
    return api::listen(
        api::ListenArgs{l.id, l.parent_pid, l.once, ctx.adapter_spec, ctx.manifest_ptr(), l.subnet, l.session_id});
  });
}

}  // namespace qel::cli

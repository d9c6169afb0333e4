// `qel api hint`: at most one keyword hint for the user's message on standard input.
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_hint.hpp"
#include "cli/api/verbs/api_verbs.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiHint>& verb_form(std::type_identity<ApiHint>) {
  static const auto f = argparse::form<ApiHint>(
      argparse::cmd("hint")
          .about("Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
                 "(declaration order, first unseen wins) for the adapter's context channel. The per-session seen-set "
                 "fires each hint once per `--session` (a `/clear` = a new session = re-armed). Select the manifest "
                 "with a group-level option on `qel api`, before `hint`: `--manifest <path>` supplies a path, or "
                 "`--adapter <name[:profile]>` resolves a registered adapter. If neither route resolves a manifest, "
                 "the command refuses")
          .more("**A THIN ALIAS over `now-signal`'s HINTS category**: it survives so existing "
                "adapters keep working and gains no independent behaviour, because two verbs answering one question "
                "is how an adapter ends up injecting both."),
      {Arg::opt("session", &ApiHint::session)
           .required()
           .help("The harness session id keying the once-per-session seen-set")});
  return f;
}

int verb_run(const ApiHint& h, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) { return api::hint(ctx.manifest_ptr(), h.session); });
}

}  // namespace qel::cli

// `qel api drive-poll`: a shell takes and clears its pending ephemeral frames.
#include "cli/api/verbs/api_verbs.hpp"

#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_shell.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiDrivePoll>& verb_form(std::type_identity<ApiDrivePoll>) {
  static const auto f = argparse::form<ApiDrivePoll>(
      argparse::cmd("drive-poll")
          .about("Take-and-clear a Shell's pending ephemeral frames: the shell-side drain of the owner→shell control "
                 "channel AND of the owner's pushed busy/idle state. REST-only, exactly-once — the daemon serves the "
                 "single latest frame of each kind and ONLY when the link matches that slot's write-time stamp (no "
                 "stale-control replay on relink). The link token is the auth (mirrors `emit`). Each pending frame "
                 "prints to stdout on its own line, in class order: the drive frame, then the activity frame, then "
                 "the attachment frame — so a poll may print none, one, or several. STDOUT carries frames and "
                 "nothing else; the per-poll status line (`DRIVE_DELIVERED:` / `ACTIVITY_DELIVERED:` / "
                 "`ATTACH_DELIVERED:` / `DRIVE_EMPTY:`) and every diagnostic go to STDERR, so a reader that merges "
                 "the two streams sees non-frame lines interleaved and must not key on line count. Parse the `type` "
                 "attribute and ignore what you don't know"),
      {
          Arg::pos("id", 1, &ApiDrivePoll::id).required().help(api::shell_id_help),
          Arg::opt("link", &ApiDrivePoll::link).required().help(api::link_help),
      });
  return f;
}

int verb_run(const ApiDrivePoll& p, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    auto token = api::link_token_arg(p.link);
    if (!token) {
      proto::oneline::emit(token.error());
      return 1;
    }
    return api::drive_poll(p.id, *token);
  });
}

}  // namespace qel::cli

// `qel api poll`: the hook drain of an endpoint, and with --link a shell's relay drain.
#include "cli/api/session/api_auth.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_poll.hpp"
#include "cli/api/api_shell.hpp"
#include "cli/api/verbs/api_verbs.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiPoll>& verb_form(std::type_identity<ApiPoll>) {
  static const auto f = argparse::form<ApiPoll>(
      argparse::cmd("poll").about(
          "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: the link "
          "token is the auth, and the drained rows are the shell's MAC-stamped command/text/file frames"),
      api::with_auth<ApiPoll>({
          api::id_arg<ApiPoll>(),
          Arg::flag("include_deferred", &ApiPoll::include_deferred),
          Arg::opt("link", &ApiPoll::link).help("Shell link token (the relay command-receipt drain)"),
      }));
  return f;
}

// One verb serves two callers. With `--link` the token goes to poll_shell_link and
// run_authenticated is passed by; without it the caller is checked through p.auth and the
// endpoint's messages are drained.
int verb_run(const ApiPoll& p, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext& ctx) {
    // The presence of the option picks the path. On this path p.auth, p.include_deferred and the
    // manifest are not used, and a link that gives no token ends with exit code 1 instead of
    // falling back to the ordinary drain.
    if (p.link) {
      auto token = api::link_token_arg(*p.link);
      if (!token) {
        proto::oneline::emit(token.error());
        return 1;
      }
      return api::poll_shell_link(p.id, *token);
    }
    return api::run_authenticated(p.id, p.auth,
                                  [&] { return api::poll(p.id, p.include_deferred, ctx.manifest_ptr()); });
  });
}

}  // namespace qel::cli

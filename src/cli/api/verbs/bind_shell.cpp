// `qel api bind-shell`: the shell binary's bind, by its link token alone.
#include "cli/api/verbs/api_verbs.hpp"

#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_shell.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiBindShell>& verb_form(std::type_identity<ApiBindShell>) {
  static const auto f = argparse::form<ApiBindShell>(
      argparse::cmd("bind-shell")
          .about("Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token alone** "
                 "(the spawn template carries only `{link_token}` — \"owner from the link\") and flips it online. "
                 "The credential IS the auth: no token, no bind"),
      {Arg::opt("link_token", &ApiBindShell::link_token)
           .long_name("link")
           .required()
           .help("The link token the broker minted at launch")});
  return f;
}

int verb_run(const ApiBindShell& b, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    auto token = api::link_token_arg(b.link_token);
    if (!token) {
      proto::oneline::emit(token.error());
      return 1;
    }
    return api::bind_shell_arm(*token);
  });
}

}  // namespace qel::cli

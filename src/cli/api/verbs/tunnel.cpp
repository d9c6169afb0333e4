// `qel api tunnel`: the shell end of the opaque byte tunnel.
#include "cli/api/verbs/api_verbs.hpp"

#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_shell.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

using argparse::Arg;

// The direction has no possible_values list, unlike the state argument of `api state`, so its text
// is passed on to api::tunnel as typed. The link is required and stands in for the with_auth
// options.
const argparse::Form<ApiTunnel>& verb_form(std::type_identity<ApiTunnel>) {
  static const auto f = argparse::form<ApiTunnel>(
      argparse::cmd("tunnel")
          .about("Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
                 "taxonomy never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin into the "
                 "tunnel; `recv` drains buffered bytes to raw stdout. The link token is the auth (mirrors "
                 "`drive-poll`); the stream resolves only under the live link generation. Poll-drained at the "
                 "surface"),
      {
          Arg::pos("id", 1, &ApiTunnel::id).required().help(api::shell_id_help),
          Arg::pos("direction", 2, &ApiTunnel::direction)
              .required()
              .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
          Arg::opt("link", &ApiTunnel::link).required().help(api::link_help),
      });
  return f;
}

int verb_run(const ApiTunnel& t, const api::ApiInvocation& inv) {
  return api::with_context(inv, [&](const api::ApiContext&) {
    // The token is settled before the tunnel call, so a link that gives none ends with one printed
    // line and exit code 1, and api::tunnel is not entered.
    auto token = api::link_token_arg(t.link);
    if (!token) {
      proto::oneline::emit(token.error());
      return 1;
    }
    // The id, direction and token go on together, and the result is the exit code. Choosing
    // between sending and receiving is left to api::tunnel.
    return api::tunnel(t.id, t.direction, *token);
  });
}

}  // namespace qel::cli

// `qel seal enroll-authenticator`: this node's platform authenticator into a subnet.
#include "cli/core/commands.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SealEnrollAuthenticator>& verb_form(std::type_identity<SealEnrollAuthenticator>) {
  static const auto f = argparse::form<SealEnrollAuthenticator>(
      argparse::cmd("enroll-authenticator")
          .about("Enroll this node's platform authenticator (Windows Hello) into a subnet's security material, "
                 "gated by the TOTP ceremony: the enrolled pubkey is what lets any member node verify "
                 "FIDO2-ceremony seals from this node. Per node x subnet; records are immutable in v1, so an "
                 "already-enrolled pair refuses by name. Exit 0 only when enrolled"),
      {
          Arg::opt("endpoint", &SealEnrollAuthenticator::endpoint)
              .help("The endpoint whose live session hosts the ceremony overlay (auto-detected from the "
                    "session if omitted)"),
          Arg::opt("subnet", &SealEnrollAuthenticator::subnet)
              .help("The binding subnet (defaults to the endpoint's anchor subnet)"),
      });
  return f;
}

int verb_run(const SealEnrollAuthenticator&, const Invocation&) {
  return not_provided_yet("seal enroll-authenticator");
}

}  // namespace qel::cli

// `qel seal enroll-authenticator`: this node's platform authenticator into a subnet.
#include "cli/commands/seal/seal_common.hpp"
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/brain_requests.hpp"
#include "net/registry/registry.hpp"
#include "platform/seal_authenticator.hpp"
#include "proto/oneline.hpp"
#include "store/trust/enrollments.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli {

using argparse::Arg;

// The form is built once, on the first call, and the same object is returned by reference after
// that. The unnamed tag parameter carries no data; its type alone selects this overload among the
// verbs.
const argparse::Form<SealEnrollAuthenticator>& verb_form(std::type_identity<SealEnrollAuthenticator>) {
  static const auto f = argparse::form<SealEnrollAuthenticator>(
      argparse::cmd("enroll-authenticator")
          .about("Enroll this node's platform authenticator (a key store this Linux build does not have, so it refuses) into a subnet's security material, "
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

namespace {

// The cheap refusals come first: endpoint, subnet, authenticator, existing record. Only then is a
// key asked for and the daemon's ceremony run. Each refusal prints its own line and returns 1.
int seal_enroll_authenticator(const SealEnrollAuthenticator& req) {
  std::optional<std::string> endpoint = req.endpoint;
  // The session is asked only when --endpoint is absent. An endpoint given as an empty string is
  // not replaced by it and ends in the NO_SELF refusal.
  if (!endpoint) endpoint = roster::roster_identity();
  if (!endpoint || endpoint->empty()) {
    proto::oneline::emit(
        "NO_SELF: seal enroll-authenticator needs an endpoint whose session hosts the ceremony (--endpoint <id> or "
        "$VUN_SESSION_ID)");
    return 1;
  }
  auto members = seal::member_subnets(seal::registry_snapshots(), *endpoint);
  auto subnet = seal::resolve_binding_subnet(req.subnet, seal::anchor_subnet(*endpoint), members, std::nullopt);
  if (!subnet) {
    proto::oneline::emit(seal::subnet_refusal_text(subnet.error()));
    return 1;
  }
  // Probed before the key step, so a node without a usable authenticator stops here and no
  // ceremony is started.
  if (auto probe = platform::seal::hello_probe(); !probe) {
    proto::oneline::emit(probe.error());
    return 1;
  }
  // The lookup needs this node's own id, so it is skipped when the node key cannot be read, and
  // the command goes on to the ceremony.
  if (auto key = store::identity::read_node_key()) {
    auto node = net::registry::short_id(proto::identity::to_hex(key->public_key()));
    auto store = store::enroll::load();
    if (auto* have = store::enroll::find(store, node, *subnet)) {
      proto::oneline::emit(store::enroll::already_enrolled_text(*have));
      return 1;
    }
  }
  auto key = platform::seal::hello_ensure_key();
  if (!key) {
    proto::oneline::emit(key.error());
    return 1;
  }
  // Nothing is returned to test here, so the command goes on either way; a daemon that cannot be
  // reached shows up as a failed reply below.
  seal::ensure_daemon_or_warn();
  auto reply = seal::run_ceremony([&](client::BrokerClient& b) {
    return client::seal_enroll(b, *endpoint, *subnet, key->first, key->second);
  });
  if (!reply) {
    using K = seal::CeremonyFailure::Kind;
    // A Request failure brings its own complete line, printed unchanged. The other kinds share the
    // line below, with why() as the detail.
    if (reply.error().kind == K::Request) {
      proto::oneline::emit(reply.error().text);
      return 1;
    }
    proto::oneline::emit("SEAL_ENROLL_NO_DAEMON: cannot reach the daemon (" + reply.error().why() + ") — nothing was enrolled");
    return 1;
  }
  return seal::print_output(seal::enroll_reply_output(*reply));
}

}  // namespace

int verb_run(const SealEnrollAuthenticator& req, const Invocation&) { return seal_enroll_authenticator(req); }

}  // namespace qel::cli

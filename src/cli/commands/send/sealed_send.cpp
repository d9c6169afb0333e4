/*
 * Turns a message body into a seal token for one destination, or into a refusal text. The checks
 * that need no lookup, on body and sender, come first, then the subnet is chosen from the registry
 * snapshots, and only then are the daemon and the ceremony involved. Each failure returns at once,
 * so a later step can count on what the earlier ones established.
 */
#include "cli/commands/send/sealed_send.hpp"

#include "cli/commands/seal/seal_common.hpp"
#include "client/brain_requests.hpp"
#include "proto/addr.hpp"

namespace qel::cli {

qel::Result<std::string, std::string> sealed_send(std::string_view target, const std::optional<std::string>& sender,
                                                  const std::optional<std::string>& subnet, std::string_view body) {
  if (body.empty())
    return std::unexpected(std::string(
        "SEAL_SEND_NO_CONTENT: a sealed send needs a message body on stdin — there is nothing to seal (nothing was "
        "sent)"));
  if (!sender || sender->empty())
    return std::unexpected(std::string(
        "NO_SELF: a sealed send needs a session-proven sender to mint as — run it from the endpoint's own session "
        "(nothing was sent)"));
  std::string destination(target);
  // A target that parses as an address is cut down to its endpoint for the membership lookup and
  // the ceremony; anything else is used as typed. The last refusal still quotes the typed target.
  if (auto a = proto::addr::parse_address(target)) destination = a->endpoint;
  auto snapshots = seal::registry_snapshots();
  auto mine = seal::member_subnets(snapshots, *sender);
  auto theirs = seal::member_subnets(snapshots, destination);
  auto bound = seal::resolve_binding_subnet(subnet, seal::anchor_subnet(*sender), mine, theirs);
  if (!bound) return std::unexpected(seal::subnet_refusal_text(bound.error()));
  seal::ensure_daemon_or_warn();
  auto reply = seal::run_ceremony([&](client::BrokerClient& b) {
    return client::seal_ceremony(b, *sender, *bound, body, destination);
  });
  if (!reply) {
    using K = seal::CeremonyFailure::Kind;
    // A Request failure brings its own text; every other kind is reported as an unreachable
    // daemon.
    if (reply.error().kind == K::Request) return std::unexpected(reply.error().text);
    return std::unexpected("SEAL_SEND_NO_DAEMON: cannot reach the daemon (" + reply.error().why() + ") — nothing was sent");
  }
  auto out = seal::mint_reply_output(*reply);
  if (out.code == 0) return out.stdout_text;
  return std::unexpected(out.stderr_text + "\nSEAL_SEND_NOT_SENT:" + std::string(target) +
                         ": not delivered (nothing was spooled)");
}

}  // namespace qel::cli

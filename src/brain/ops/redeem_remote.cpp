#include "brain/ops/remote_ops.hpp"

namespace qel::brain::ops {

qel::Result<RedeemResult, platform::IoError> redeem_remote(client::BrokerClient& b, const Peer& peer,
                                                           const wire::RedeemRecord& r) {
  auto a = call_for<wire::RedeemReply>(b, peer, "a cross-node code redemption", wire::ndjson::encode_redeem_record(r));
  if (!a) return std::unexpected(a.error());
  if (std::holds_alternative<TimedOut>(*a)) return RedeemResult{TimedOut{}};
  auto* reply = std::get_if<wire::RedeemReply>(&*a);
  if (!reply) return RedeemResult{RedeemUnrecognised{}};
  if (reply->outcome == "refused") return RedeemResult{RedeemRefused{}};
  // A redemption that names nothing it admits to is not one.
  if (reply->outcome != "redeemed" || !reply->target) return RedeemResult{RedeemUnrecognised{}};
  return RedeemResult{Redeemed{*reply->target, reply->granted, reply->admit_node, reply->reverse_requested}};
}

}  // namespace qel::brain::ops

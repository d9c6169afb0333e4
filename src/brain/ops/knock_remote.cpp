#include "brain/ops/remote_ops.hpp"

namespace qel::brain::ops {

qel::Result<Answer<client::brain::KnockOutcome>, platform::IoError> knock_remote(client::BrokerClient& b, const Peer& peer,
                                                                                const wire::KnockRecord& r) {
  auto a = call_for<wire::KnockReply>(b, peer, "a cross-node knock", wire::ndjson::encode_knock_record(r));
  if (!a) return std::unexpected(a.error());
  if (auto* reply = std::get_if<wire::KnockReply>(&*a))
    return Answer<client::brain::KnockOutcome>{client::brain::read_knock_outcome(reply->outcome)};
  if (std::holds_alternative<TimedOut>(*a)) return Answer<client::brain::KnockOutcome>{TimedOut{}};
  return Answer<client::brain::KnockOutcome>{NoReply{}};
}

}  // namespace qel::brain::ops

#include "brain/ops/remote_ops.hpp"

namespace qel::brain::ops {

qel::Result<Answer<daemon::brain::KnockOutcome>, platform::IoError> knock_remote(daemon::Brain& b, const Peer& peer,
                                                                                const wire::KnockRecord& r) {
  auto a = call_for<wire::KnockReply>(b, peer, "a cross-node knock", wire::ndjson::encode_knock_record(r));
  if (!a) return std::unexpected(a.error());
  if (auto* reply = std::get_if<wire::KnockReply>(&*a))
    return Answer<daemon::brain::KnockOutcome>{daemon::brain::read_knock_outcome(reply->outcome)};
  if (std::holds_alternative<TimedOut>(*a)) return Answer<daemon::brain::KnockOutcome>{TimedOut{}};
  return Answer<daemon::brain::KnockOutcome>{NoReply{}};
}

}  // namespace qel::brain::ops

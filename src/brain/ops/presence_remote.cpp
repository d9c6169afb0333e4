#include "brain/ops/remote_ops.hpp"

namespace qel::brain::ops {

qel::Result<PresenceResult, platform::IoError> presence_probe_remote(client::BrokerClient& b, const Peer& peer,
                                                                     const wire::PresenceRecord& r) {
  auto a = call_for<wire::PresenceReply>(b, peer, "a cross-node presence probe", wire::ndjson::encode_presence_record(r));
  if (!a) return std::unexpected(a.error());
  if (std::holds_alternative<TimedOut>(*a)) return PresenceResult::TimedOut;
  auto* reply = std::get_if<wire::PresenceReply>(&*a);
  if (!reply) return PresenceResult::Unknown;
  if (reply->presence == "listening") return PresenceResult::Listening;
  if (reply->presence == "busy") return PresenceResult::Busy;
  if (reply->presence == "offline") return PresenceResult::Offline;
  return PresenceResult::Unknown;
}

}  // namespace qel::brain::ops

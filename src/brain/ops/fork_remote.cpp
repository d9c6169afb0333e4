#include "brain/ops/remote_ops.hpp"

namespace qel::brain::ops {

qel::Result<Answer<wire::ForkReply>, platform::IoError> fork_remote(client::BrokerClient& b, const Peer& peer,
                                                                   const wire::ForkRecord& r) {
  return call_for<wire::ForkReply>(b, peer, "a cross-node fork request", wire::ndjson::encode_fork_record(r));
}

}  // namespace qel::brain::ops

// The registry feed: a peer's advertisement of its endpoints and node labels, read
// from an inbound stream and merged into this node's registry host. No reply is
// written; the peer only writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brain/feeds/registry_host.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"

namespace qel::brain::feeds {

inline constexpr std::size_t kRegistryBatch = 4096;

// Merges the batch from `peer` and puts to rest (dormant) each local copy of an
// endpoint that another node has just begun to advertise as active, once per stream.
std::size_t apply_registry_batch(RegistryHost& host, std::string_view peer,
                                 std::vector<wire::RegistryFeedRecord>& batch, const MembershipView& view,
                                 std::vector<std::string>& rechecked);

// Reads the stream to its end; "registry feed: {n} record(s)" or the failure's text.
// `conn_id`: the connection it came on, for what the peer says of itself.
qel::Result<std::string, std::string> feed_registry(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer,
                                                    RegistryHost& host, std::uint64_t conn_id = 0);

}  // namespace qel::brain::feeds

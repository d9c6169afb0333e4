// The hosting side of a rest stream: another node asks this node to wake or suspend
// one of its endpoints, and gets one reply with the edge taken. The asker is the
// connection's proven node; an asker the endpoint's access rules close on WAKE or
// SUSPEND gets no reply at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/minter.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

struct RestServeOutcome {
  enum class Kind : std::uint8_t { Refused, Edge, NoEdge, Failed, BadRequest } kind = Kind::Refused;
  std::string text;
  // Refused, Edge("Active->Suspended"), NoEdge, Failed("..."), BadRequest("...").
  std::string debug() const;
};

qel::Result<RestServeOutcome, platform::IoError> serve_rest(client::BrokerClient& b, std::uint64_t stream_id,
                                                            std::string_view origin,
                                                            std::optional<std::uint64_t> auto_suspend_ms);

}  // namespace qel::brain::feeds

namespace qel::brain::feeds {

// The asking side, on a connection to the hosting node: opens a stream under `op` and
// `minter`, sends the request with finish, and reads up to the first reply. None when
// the node ended the stream without one (what a refusal looks like from here).
qel::Result<std::optional<wire::RestReply>, platform::IoError> rest_request(client::BrokerClient& b, std::uint64_t conn_id,
                                                                            const wire::RestRequest& req,
                                                                            std::uint64_t op,
                                                                            wire::msg::Minter minter);

}  // namespace qel::brain::feeds

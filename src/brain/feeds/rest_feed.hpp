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

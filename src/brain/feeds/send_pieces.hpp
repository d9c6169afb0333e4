// A payload that ends a stream, written in pieces of at most `piece_max` bytes, the last
// with finish. Only the last waits, for the broker's word that it is written: the broker
// serves one connection's requests in order, so that word comes once the whole payload
// drained, and the wait goes on for as long as the peer takes bytes, however slow the
// link. A next request on the connection is then no longer queued behind the drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "platform/result.hpp"

namespace qel::brain::feeds {

inline qel::Result<void, platform::IoError> send_pieces(client::BrokerClient& b, std::uint64_t stream,
                                                        std::string_view payload, std::size_t piece_max) {
  while (payload.size() > piece_max) {
    if (auto s = client::net_stream_send(b, stream, payload.substr(0, piece_max), 0, std::nullopt, false); !s)
      return std::unexpected(s.error());
    payload.remove_prefix(piece_max);
  }
  return client::net_stream_send_whole(b, stream, payload);
}

}  // namespace qel::brain::feeds

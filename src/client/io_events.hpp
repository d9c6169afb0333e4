// Io events of an endpoint's session, handed to the node's io sinks (shell link, last
// message, io log); a failing sink is reported and never fails the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::client::io {

inline constexpr std::size_t kIoLogPayloadLimit = 16384;

struct IoEvent {
  std::optional<std::uint64_t> digest_seq;
  std::string endpoint;
  std::string kind;
  std::string payload;
  std::optional<std::string> peer;
  std::optional<std::string> msg_id;
  bool mid = false;
  bool operator==(const IoEvent&) const = default;
};

IoEvent new_io_event(std::string_view endpoint, std::string_view kind, std::string_view payload);

// At most `limit` bytes, never splitting a UTF-8 character; true when cut.
std::pair<std::string, bool> truncate_payload(std::string_view payload, std::size_t limit = kIoLogPayloadLimit);

// The first ten white-space separated words of a message (its body when it is a msg
// EVENT text), and whether there were more.
std::pair<std::string, bool> last_msg_excerpt(std::string_view text);

// Hands the event to every sink with one clock reading; returns one IO_SINK_WARN line
// per failing sink, for the caller to print where its lines go.
std::vector<std::string> sink_event(const IoEvent& ev);

}  // namespace qel::client::io

// Io events of an endpoint's session, handed to the node's io sinks (shell link, last
// message, io log); a failing sink is reported and never fails the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/iolog/iolog.hpp"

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

IoEvent new_row(std::string_view endpoint, std::string_view kind, std::string_view payload);
// The event with its message id replaced (an absent id clears it).
IoEvent with_msg_id(IoEvent ev, std::optional<std::string> msg_id);

// One view of the events: its fixed name, and a write that fails with a text.
class IoSink {
 public:
  virtual ~IoSink() = default;
  virtual std::string_view name() const = 0;
  virtual std::optional<std::string> write(const IoEvent& ev) = 0;
};
using IoSinks = std::vector<std::unique_ptr<IoSink>>;

struct SinkResult {
  std::string name;
  std::optional<std::string> error;
  bool operator==(const SinkResult&) const = default;
};
// Every sink sees the event, in list order, whatever the others did.
std::vector<SinkResult> append_to_sinks(IoSinks& sinks, const IoEvent& ev);
// "shell-link" (over the perch root), "last-msg" and "io-log" (with the event time).
IoSinks daemon_sinks(const std::filesystem::path& perch_root, std::uint64_t at_ms);
// "IO_SINK_WARN:{name}: {error}" for each failing sink.
std::vector<std::string> sink_warnings(const std::vector<SinkResult>& results);

// At most `limit` bytes, never splitting a UTF-8 character; true when cut.
std::pair<std::string, bool> truncate_payload(std::string_view payload, std::size_t limit = kIoLogPayloadLimit);
// What an io-log row keeps of `payload`: its first bytes, and, when cut, that it was and
// how long the message itself was (an EVENT's body unescaped).
void keep_payload(store::IoLogRow& row, std::string_view payload);

// The first ten white-space separated words of a message (its body when it is a msg
// EVENT text), and whether there were more.
std::pair<std::string, bool> last_msg_excerpt(std::string_view text);

// Hands the event to every sink with one clock reading; returns one IO_SINK_WARN line
// per failing sink, for the caller to print where its lines go.
std::vector<std::string> sink_event(const IoEvent& ev);

}  // namespace qel::client::io

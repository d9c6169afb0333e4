// The attached-session driver: one loop that carries keystrokes to the session,
// paints its output, keeps its size, acts on the attach records and returns one end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/attach/attach_advisory.hpp"
#include "cli/attach/attach_input.hpp"
#include "cli/attach/attach_link.hpp"
#include "client/brain_client.hpp"

namespace qel::cli::rc {

struct AttachSessionEnd {
  enum class Kind : std::uint8_t {
    Exited, Detached, Displaced, ConnectionLost, StreamEnded, NoResponse, EndedWithoutOutput, Failed, Refused
  };
  Kind kind = Kind::Detached;
  std::optional<std::int32_t> code;  // Exited
  std::string text;                  // Displaced: by; Failed: the failure; Refused: the surface, or empty
  bool reconnect_class() const { return kind == Kind::ConnectionLost || kind == Kind::StreamEnded; }
};

// ESC [ ? params h|l at the start of the bytes.
struct PrivateMode {
  enum class Kind : std::uint8_t { Complete, Incomplete, NoMatch };
  Kind kind = Kind::NoMatch;
  std::size_t len = 0;
  std::vector<std::uint32_t> params;
  bool set = false;  // final byte h
};
PrivateMode parse_private_mode(std::string_view s);

// Scans painted output for mouse-mode switches; keeps an unfinished tail (<= 32 bytes).
class ModeScanner {
 public:
  void scan(std::string_view chunk, MouseModes& modes);
  const std::string& tail() const { return tail_; }

 private:
  std::string tail_;
};

struct SessionCall {
  client::BrokerClient* broker = nullptr;
  AttachLink link;
  std::atomic<std::uint64_t>* ops = nullptr;
  // Keys read on the loop's own thread; without it, keys come over `input`.
  KeyReader* keys = nullptr;
  InputReceiver* input = nullptr;
  int out_fd = 1;
  bool control = true;
  MouseModes* modes = nullptr;
  ClientAdvisoryState* advisory = nullptr;
  std::deque<client::BrokerInbound>* early = nullptr;  // events read before the call
  std::chrono::milliseconds no_event_limit = std::chrono::seconds(30);
};

AttachSessionEnd rc_session(const SessionCall& c);

}  // namespace qel::cli::rc

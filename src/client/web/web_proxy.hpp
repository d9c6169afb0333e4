// Web streams between nodes: the requester's fetch of another node's path through the
// broker (a reply head, then the body in bounded chunks), the owner's server of such a
// stream through its own HTTP front, and the serve-for exchange in which a node asks the
// owner of a path named in a message to serve it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/brain_client.hpp"
#include "client/web/web_response.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::client::webproxy {

using webserve::Headers;

struct FetchTarget {
  std::string label;  // as written in the path; used in messages only
  std::string node;   // the owner's key in hex
};
struct FetchRequest {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> range;
  bool head = false;
};
// No body: it follows on the chunk channel.
struct ProxyReplyHead {
  std::uint16_t status = 0;
  Headers headers;
  std::optional<std::string> body;
  bool operator==(const ProxyReplyHead&) const = default;
};

// The one-shot reply slot and the bounded chunk channel between a fetch and its caller.
class ProxyPipe {
 public:
  static constexpr std::size_t kChunks = 8;
  // Sender side. put_head takes effect once; push waits while the channel is full and
  // is false once the receiver is gone.
  void put_head(ProxyReplyHead head);
  void drop_head();
  bool push(std::string bytes);
  bool push_error(std::string text);
  void close();
  // Receiver side. The head, or none when the slot was dropped unfilled.
  std::optional<ProxyReplyHead> wait_head();
  // 1 with the next block, 0 at the end, -1 with the error text in `piece`.
  int next(std::string& piece);
  void receiver_gone();

 private:
  struct Item {
    bool error = false;
    std::string bytes;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ProxyReplyHead> head_;
  bool head_done_ = false;
  std::deque<Item> items_;
  bool closed_ = false;
  bool gone_ = false;
};

ProxyReplyHead text_reply(std::uint16_t status, std::string_view text);
// The path with its first segment replaced by the label, lower-cased and escaped.
std::string prefix_path(std::string_view path, std::string_view label);
// Redirects of a proxied reply stay under the other node's prefix.
void rewrite_location(ProxyReplyHead& head, std::string_view label);

// The address record to dial for a node: peer-addrs, the roster, else the bare id.
proto::json::JsonValue dial_target(const std::filesystem::path& home, std::string_view node);

struct OpenStream {
  BrokerClient conn;
  std::uint64_t stream_id = 0;
};
qel::Result<OpenStream, std::string> open_web_stream(std::string_view broker, const std::filesystem::path& home,
                                                     std::string_view node, const wire::WebRecord& first);

// How long a fetch waits for the node's next bytes; the time it waits for its caller to
// take a block is not counted.
inline constexpr std::chrono::seconds kNodeSilence{10};

// Blocks until the exchange ends; every outcome reaches the caller through `pipe`.
void fetch_from_node(std::string_view broker, const std::filesystem::path& home, const FetchTarget& target,
                     const FetchRequest& request, const std::shared_ptr<ProxyPipe>& pipe);

// ---- the owner's side ----
struct WebRefused {};
struct WebSent {
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
};
struct WebFailed {
  std::string text;
};
using WebStreamOutcome = std::variant<WebRefused, WebSent, WebFailed>;

inline constexpr std::string_view kBadRequest = "WEB_BAD_REQUEST: the first record is not a web request";
inline constexpr std::string_view kNodeUnknown = "WEB_NODE_UNKNOWN: the owning node has no hostname to serve under";
inline constexpr std::string_view kAccessDenied =
    "ACCESS_DENIED: WEB: the owning node's access rules refuse this request\n";
// The owner's answer to a fetch past its bound of downloads served at once. Its own
// prefix lets a requester tell it from a failure; a requester that does not know it
// shows it as the node's failure text.
inline constexpr std::string_view kBusy = "WEB_BUSY: the node is busy serving downloads";
// How long a requester is told to wait before it asks a busy node again.
inline constexpr std::uint32_t kBusyRetryAfterSecs = 5;

// Whether a web stream's first record is a fetch (not a serve-for exchange).
bool is_fetch(const proto::json::JsonValue& first);

// Tells the requester of `stream_id` that this node is busy serving downloads.
qel::Result<void, platform::IoError> refuse_busy(BrokerClient& conn, std::uint64_t stream_id, std::string_view origin);

// The head a requester gives its client for an owner's kBusy answer: 503 with Retry-After.
ProxyReplyHead busy_reply(std::string_view label);

// Serves one inbound web stream whose first record is `first`, from `origin` (the
// proven peer). The error: a record could not be sent.
qel::Result<WebStreamOutcome, platform::IoError> serve_web_stream(BrokerClient& conn, std::uint64_t stream_id,
                                                                  std::string_view origin,
                                                                  const proto::json::JsonValue& first);

// Status, headers (values of visible ASCII and tab only) and the whole body.
struct CollectedReply {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};
CollectedReply collect_reply(const webserve::Response& response);

// ---- serve-for ----
struct Registered {
  std::string url;
  std::string served_name;
};
struct Declined {
  std::string message;
  bool refused = false;
};
struct Unanswered {
  std::string text;
};
using ServeForAnswer = std::variant<Registered, Declined, Unanswered>;

ServeForAnswer request_serve_for(std::string_view broker, const std::filesystem::path& home, const FetchTarget& target,
                                 std::string_view path, std::string_view audience, std::uint64_t ttl_ms,
                                 const std::optional<std::string>& origin);

}  // namespace qel::client::webproxy

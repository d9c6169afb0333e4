// The client handle that every process uses to talk to the local broker.
//
// `Whole` reads frames inline on the caller's thread and refuses deadlines (a timeout
// mid-frame would put the stream out of step). `Split` has a "pump-ipc-reader" thread
// that queues frames, so every read can carry a deadline. `Polled` reads on the
// caller's thread into a buffer of its own, so a read can carry a deadline too and the
// caller can wait on the socket in its own poll beside other descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::platform::chan {
class Wake;
}

namespace qel::client {

using platform::IoError;
using Instant = std::chrono::steady_clock::time_point;

// One decoded inbound frame. Output and stream data carry their decoded bytes.
struct InboundOutput {
  wire::msg::OutputEvent event;
  std::string data;
};
struct InboundStreamData {
  wire::msg::NetStreamData event;
  std::string data;
};
using InboundNetDialSubmitted = wire::msg::NetDialSubmitted;
struct InboundOther {
  std::string kind;
  proto::json::JsonValue payload;
};

using BrokerInbound =
    std::variant<InboundOutput, wire::msg::Spawned, wire::msg::SpawnConflict, wire::msg::BroughtUpReply,
                 wire::msg::SealCeremonyReply, wire::msg::SealCeremonyOpenEvent, wire::msg::SealCeremonyResultEvent,
                 wire::msg::ExitEvent, wire::msg::SubscribedReply, wire::msg::SizeEvent, wire::msg::DisplacedEvent,
                 wire::msg::ViewerEvictedEvent, wire::msg::AppliedEvent, wire::msg::NetStatusReply,
                 wire::msg::NetDialed, InboundNetDialSubmitted, wire::msg::NetStreamOpened, wire::msg::NetSent,
                 wire::msg::NetStreamsReply, wire::msg::SessionsReply, wire::msg::PairJoinReply,
                 wire::msg::MetMember, InboundStreamData, wire::msg::NetStreamEof, wire::msg::NetPresenceEvent,
                 wire::msg::ErrorEvent, InboundOther>;

namespace pump {
// False only when QEL_PUMP_TRACE is exactly "1".
bool trace_disabled();
}  // namespace pump

class BrokerClient {
 public:
  ~BrokerClient();
  BrokerClient(BrokerClient&&) noexcept;
  BrokerClient& operator=(BrokerClient&&) noexcept;

  static qel::Result<BrokerClient, IoError> connect(std::string_view name, std::uint64_t opened_ms);
  static qel::Result<BrokerClient, IoError> cold_start_pump(std::string_view name, std::uint64_t opened_ms,
                                                       std::optional<std::chrono::nanoseconds> op_timeout,
                                                       bool quiet);
  static qel::Result<BrokerClient, IoError> connect_polled(std::string_view name, std::uint64_t opened_ms,
                                                           std::optional<std::chrono::nanoseconds> op_timeout);

  // The request's record, under the kind that the record names.
  template <wire::Kinded Req>
  qel::Result<void, IoError> request(const Req& rec) {
    return send_request(Req::kind, wire::payload_of(rec));
  }
  // Several requests in one write: the broker wakes once for all of them.
  template <wire::Kinded... Req>
  qel::Result<void, IoError> requests(const Req&... recs) {
    return send_requests({wire::Envelope::make(std::string(Req::kind), wire::payload_of(recs))...});
  }
  // Any kind and payload, as they are (tests speak malformed requests with it).
  qel::Result<void, IoError> send_request(std::string_view kind, proto::json::JsonValue payload = {});
  qel::Result<void, IoError> send_requests(std::vector<wire::Envelope> envs);
  qel::Result<wire::Envelope, IoError> read_frame(std::optional<Instant> deadline);
  qel::Result<BrokerInbound, IoError> await_reply(std::optional<Instant> deadline);
  // await_reply, a time-out answered as the peer going quiet (peer_went_quiet).
  qel::Result<BrokerInbound, IoError> read_peer_reply(std::optional<Instant> deadline);

  // Shuts the connection both ways: a read blocked on it on another thread ends.
  void shutdown() const { stream_.shutdown_both(); }

  // Pokes `w` whenever the reader queues a frame or ends (the split carrier only).
  void set_wake(std::shared_ptr<platform::chan::Wake> w);

  std::optional<Instant> op_deadline() const;
  qel::Result<Instant, IoError> pump_deadline(std::string_view op) const;
  std::optional<Instant> capped_deadline() const;

  bool is_split() const { return static_cast<bool>(split_); }
  // Whether a read may carry a deadline (Split or Polled).
  bool reads_bounded() const { return split_ || polled_; }
  // Polled only: the socket to wait on, and whether a whole frame is already read
  // (then the socket may not wake the caller for it).
  int poll_fd() const { return polled_ ? stream_.fd() : -1; }
  bool frame_buffered() const;
  // Whether the daemon has sent something not yet read, or the connection ended: a read
  // now does not wait for a frame to begin.
  bool frame_waiting() const;
  std::optional<std::chrono::nanoseconds> op_timeout() const { return op_timeout_; }
  std::uint64_t opened_ms() const { return opened_ms_; }

  // Trackers and the active session, set by the typed operations.
  std::optional<std::uint64_t> active_session;
  std::optional<std::uint64_t> presence_next;
  std::map<std::uint64_t, std::uint64_t> stream_next;
  std::map<std::uint64_t, std::uint64_t> output_next_by_session;
  std::uint64_t output_next = 0;
  bool output_first_pending = false;

 private:
  struct SplitQueue;
  struct RecvBuffer;
  BrokerClient() = default;
  qel::Result<wire::Envelope, IoError> read_polled(std::optional<Instant> deadline);

  platform::LocalStream stream_;
  std::shared_ptr<SplitQueue> split_;
  std::shared_ptr<RecvBuffer> polled_;
  std::thread reader_;
  std::optional<std::chrono::nanoseconds> op_timeout_;
  std::uint64_t opened_ms_ = 0;
};

// A read that found nothing by its deadline: "brain IPC read deadline elapsed", kind
// TimedOut. Where only the text arrives (a string error, a daemon's error event) it is
// told by kReadDeadline.
inline constexpr std::string_view kReadDeadline = "brain IPC read deadline";
IoError read_deadline_elapsed();

// A peer that sent nothing before the deadline: "peer reply-read: no progress within budget
// — this feed rests; the peer's connection and its other feeds go on ({the time-out's text})".
IoError peer_went_quiet(const IoError& timed_out);

}  // namespace qel::client

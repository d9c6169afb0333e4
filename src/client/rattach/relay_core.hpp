// The rules of the hosting side of a remote attach, whichever process carries it: a
// terminal on another node opened a mesh stream to a session hosted here, and the relay
// stands between that stream and the broker's session as a local attach client would,
// naming the peer node as the subscriber. Viewing needs RC_VIEW, control RC_ATTACH, both
// for the connection's proven peer; the lease rules are the broker's own subscribe
// rules; the endpoint wakes when the relay takes control and goes idle when that ends.
//
// The core decides; its road moves the bytes. A road feeds it what comes from the peer
// and from the broker, one thing at a time in the order they came, and carries out what
// it asks through a `RelayPort`. A step that returns a value has ended the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace qel::client::rattach {

// How a relay ended, when it did not fail.
struct AttachEnd {
  enum class Kind : std::uint8_t { Exited, Refused, Detached, Displaced } kind = Kind::Detached;
  std::optional<std::int32_t> code;  // Exited
  // Exited(Some(0)), Exited(None), Refused, Detached, Displaced.
  std::string debug() const;
};

// What a relay's failure says; its road reports the text.
struct RelayError {
  std::string text;
};

using RelayResult = qel::Result<AttachEnd, RelayError>;
// None: the relay goes on.
using Step = std::optional<RelayResult>;

// What a relay asks of the broker's session.
using BrokerAsk = std::variant<wire::msg::SubscribeReq, wire::msg::InputReq, wire::msg::ResizeReq,
                               wire::msg::SealCeremonyCodeReq, wire::msg::UnsubscribeReq>;

// What the broker's session tells a relay.
using BrokerEvent = std::variant<wire::msg::OutputEvent, wire::msg::SizeEvent, wire::msg::SealCeremonyOpenEvent,
                                 wire::msg::SealCeremonyResultEvent, wire::msg::ExitEvent, wire::msg::DisplacedEvent,
                                 wire::msg::ViewerEvictedEvent, wire::msg::SubscribedReply, wire::msg::ErrorEvent>;

class RelayPort {
 public:
  virtual ~RelayPort() = default;
  // Record lines to the peer; `finish` ends the stream after them.
  virtual qel::Result<void, RelayError> send(std::string_view bytes, bool finish) = 0;
  virtual qel::Result<void, RelayError> ask(BrokerAsk req) = 0;
  // A request record of the peer was admitted: a subscription of its own follows.
  virtual void admitted() {}
  // An output gap is being resumed: the lease that left it is replaced.
  virtual void resuming() {}
};

// The stream's target as its road found it.
struct RelayTarget {
  std::string endpoint;
  std::string peer;  // the connection's proven node
  // The endpoint's session when the first record named the endpoint: it wins over
  // the session id of every request.
  std::optional<std::uint64_t> endpoint_session;
};

// Where an output's sequence stands against the one a relay expects. A repaint is the
// broker's drawing of the whole screen at a sequence passed on already (after a resize):
// it goes to the peer, and the expected sequence stays.
enum class OutputSeq : std::uint8_t { Take, Stale, Gap, Repaint };

class RelayCore {
 public:
  // Typing held for a session that has not answered stays small; more than that is no
  // terminal's doing.
  static constexpr std::size_t kQueuedInputMax = 1 << 20;
  // The least time between two live-only subscriptions of an evicted viewer.
  static constexpr std::chrono::milliseconds kViewerResubscribeGap{200};

  RelayCore(RelayPort& port, RelayTarget target) : port_(port), t_(std::move(target)) {}

  // The stream's first record, already read: a request is admitted at once, and is
  // not admitted again when the stream's data brings it back.
  Step begin(const std::optional<wire::msg::attach::Request>& opener);
  Step peer_data(std::string_view bytes);
  Step peer_end();
  Step broker(BrokerEvent ev);
  // The road's broker connection broke: the relay ends with `text`.
  Step broken(std::string text);

  bool controlling() const { return outcome_ == Outcome::Controlling; }
  std::optional<std::uint64_t> session() const { return session_; }

 private:
  enum class Outcome : std::uint8_t { None, Controlling, Viewing };

  static Step fail(std::string text) { return RelayResult(std::unexpected(RelayError{std::move(text)})); }
  static Step fail(RelayError e) { return RelayResult(std::unexpected(std::move(e))); }
  static Step end(AttachEnd::Kind k, std::optional<std::int32_t> code = std::nullopt) {
    return RelayResult(AttachEnd{k, code});
  }

  Step forward(wire::msg::AttachRecord rec, bool finish = false);
  Step finish_empty();
  void rest_idle() const;
  Step admit(const wire::msg::attach::Request& req);
  Step attach(std::uint64_t from_seq, wire::msg::AttachIntent intent, std::uint64_t gen,
              std::optional<std::string> code, bool seal);
  Step send_policies();
  Step on_subscribed(const wire::msg::SubscribedReply& r);
  Step viewer_resubscribe();
  OutputSeq place(const wire::msg::OutputEvent& ev);
  Step on_gap(std::uint64_t got);
  Step on_output(wire::msg::OutputEvent& ev);

  RelayPort& port_;
  RelayTarget t_;
  wire::msg::AttachIntent intent_ = wire::msg::AttachIntent::Viewer;
  std::optional<std::uint64_t> session_;
  std::uint64_t gen_ = 0;
  bool subscribed_ = false;
  Outcome outcome_ = Outcome::None;
  std::vector<std::pair<std::uint64_t, std::string>> queued_;
  std::size_t queued_bytes_ = 0;
  wire::ndjson::AttachRecordDecoder lines_;
  std::optional<std::chrono::steady_clock::time_point> last_resubscribe_;
  std::optional<wire::msg::AttachClientIdentity> client_;
  std::optional<wire::msg::attach::Request> opener_;
  // The output sequence: the next one expected, or any when the first is pending.
  std::uint64_t output_next_ = 0;
  bool output_first_pending_ = false;
  std::optional<std::uint64_t> gap_resumed_at_;
  // The subscription a gap's resume answers is the one already holding.
  bool swallow_reply_ = false;
};

}  // namespace qel::client::rattach

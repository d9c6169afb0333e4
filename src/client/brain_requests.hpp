// One typed operation per broker request, on a `BrokerClient` handle. Each fills the request
// record, sends it, and waits (or does not) for the answer that belongs to it:
//
// - await: broker replies are decoded as they come; the first awaited case ends the
//   wait, an "error" reply is the failure, every other case is discarded (its
//   sequence tracker has already moved);
// - await-other: the same, ending at a reply kind the handle does not decode itself;
// - send-only: nothing is read; answers and events come later through await_reply;
// - raw: frames are read undecoded, so no sequence tracker moves.
//
// The wait is bounded by the handle's op deadline, taken once per operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/events.hpp"

namespace qel::client {

using wire::msg::AttachIntent;
using wire::msg::Minter;
using wire::msg::StreamLifetime;

template <class T>
using BrainResult = qel::Result<T, IoError>;

// ---- sessions ----
BrainResult<wire::msg::SessionsReply> list_sessions(BrokerClient& b);
BrainResult<std::vector<std::uint64_t>> adopt_sessions(BrokerClient& b);
BrainResult<wire::msg::Spawned> spawn_session(BrokerClient& b, const wire::msg::SpawnReq& req);
struct SpawnFreshConflict {
  std::uint64_t session_id = 0;
};
using SpawnFreshResult = std::variant<wire::msg::Spawned, SpawnFreshConflict>;
BrainResult<SpawnFreshResult> spawn_fresh(BrokerClient& b, const wire::msg::SpawnReq& req);
BrainResult<void> send_input(BrokerClient& b, std::string_view data, std::uint64_t op_id, std::optional<Minter> minter,
                             bool ack);
BrainResult<void> resize(BrokerClient& b, std::uint16_t rows, std::uint16_t cols);
BrainResult<void> teardown_session(BrokerClient& b, std::optional<std::uint64_t> session_id, std::string endpoint);
BrainResult<void> subscribe(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                            std::uint64_t gen, std::optional<std::string> by, std::optional<std::string> code,
                            bool seal_ceremony);
BrainResult<void> attach(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                         std::uint64_t gen, std::optional<std::string> by, std::optional<std::string> code,
                         bool seal_ceremony);
BrainResult<void> attach_control(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq);
BrainResult<void> watch_from(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq,
                             std::optional<std::string> by);
BrainResult<void> watch_live(BrokerClient& b, std::uint64_t session_id, std::optional<std::string> by);
BrainResult<void> unsubscribe(BrokerClient& b, std::uint64_t session_id, std::uint64_t gen);
struct EndpointInputResult {
  bool delivered = false;
  bool spool_deferred = false;
};
BrainResult<EndpointInputResult> endpoint_input(BrokerClient& b, std::string endpoint, std::string_view data, bool native);

// ---- network ----
BrainResult<wire::msg::NetStatusReply> net_status(BrokerClient& b);
BrainResult<wire::msg::NetStreamsReply> net_streams(BrokerClient& b);
// Answered once a peer's stream has brought bytes since the count `after`, or after
// `wait`: the count then. A broker that does not know the request answers an error.
BrainResult<std::uint64_t> net_streams_wait(BrokerClient& b, std::uint64_t after, std::chrono::milliseconds wait);
BrainResult<wire::msg::NetDialed> net_dial(BrokerClient& b, proto::json::JsonValue addr, std::uint64_t op_id,
                                           std::optional<Minter> minter);
BrainResult<void> net_dial_submit(BrokerClient& b, proto::json::JsonValue addr);
BrainResult<wire::msg::NetDialed> net_dial_loopback(BrokerClient& b);
BrainResult<wire::msg::NetStreamOpened> net_stream_open(BrokerClient& b, std::uint64_t conn_id, std::uint64_t op_id,
                                                        std::optional<Minter> minter, StreamLifetime lifetime,
                                                        bool urgent = false);
// Without a minter: send-only, none. With one: the matching "net-sent".
BrainResult<std::optional<wire::msg::NetSent>> net_stream_send(BrokerClient& b, std::uint64_t stream_id,
                                                                std::string_view data, std::uint64_t op_id,
                                                                std::optional<Minter> minter, bool finish);
// `data` written on the stream and the stream finished, answered once the broker has
// written it: the wait goes on for as long as the broker tells of the peer taking it, and
// ends with a TimedOut failure once it told nothing for the handle's op bound (10 s at
// most) and kBrokerWriteGrace more. The broker's refusal is the failure (IoKind::Other,
// its text). A broker that goes away first fails the write with the link's error; where
// it `tells_whole` (said at the stream's open) and had not told it, that says the write
// was cut, else that it may have gone whole (an older broker tells no `whole`).
inline constexpr std::chrono::seconds kBrokerWriteGrace{2};
BrainResult<void> net_stream_send_whole(BrokerClient& b, std::uint64_t stream_id, std::string_view data,
                                        bool tells_whole = false);
BrainResult<void> net_stream_subscribe(BrokerClient& b, std::uint64_t stream_id, std::uint64_t from_seq);
BrainResult<bool> net_stream_unsubscribe(BrokerClient& b, std::uint64_t stream_id);
BrainResult<bool> net_stream_retire(BrokerClient& b, std::uint64_t stream_id, bool terminal);
BrainResult<std::optional<std::string>> net_stream_opener(BrokerClient& b, std::uint64_t stream_id);
// How long the stream's connection has brought nothing of the peer's, as its broker tells
// (none from an older broker).
BrainResult<std::optional<std::chrono::milliseconds>> net_stream_conn_quiet(BrokerClient& b, std::uint64_t stream_id);
BrainResult<wire::msg::PairJoinReply> pair_join(BrokerClient& b, std::string subnet, std::string code,
                                                std::optional<proto::json::JsonValue> responder_addr);
using PairMeetResult = std::variant<wire::msg::MetMember, wire::msg::PairJoinReply>;
BrainResult<PairMeetResult> pair_meet(BrokerClient& b, std::string subnet, bool verbose);
BrainResult<wire::msg::PairJoinReply> pair_code_submit(BrokerClient& b, std::uint64_t session_id, std::string code);

// ---- seal, bring-up, node ----
BrainResult<wire::msg::SealCeremonyReply> seal_ceremony(BrokerClient& b, std::string endpoint, std::string subnet,
                                                        std::string_view content,
                                                        std::optional<std::string> destination);
BrainResult<void> seal_ceremony_code(BrokerClient& b, std::uint64_t ceremony_id, std::optional<std::string> code,
                                     std::optional<std::string> signature_hex,
                                     std::optional<std::pair<std::string, std::string>> enroll);
BrainResult<wire::msg::SealCeremonyReply> seal_enroll(BrokerClient& b, std::string endpoint, std::string subnet,
                                                      std::string pubkey_hex, std::string backend_kind);
BrainResult<wire::msg::BroughtUpReply> bring_up(BrokerClient& b, std::string endpoint, std::optional<std::string> code);
BrainResult<bool> request_brain_restart(BrokerClient& b);
// None when the daemon answers with an error (it does not offer the kind).
BrainResult<std::optional<wire::msg::StallEvictsReply>> stall_evicts(BrokerClient& b);
BrainResult<std::optional<wire::msg::BrokerImageReply>> broker_image(BrokerClient& b);
BrainResult<std::optional<wire::msg::BrokerImageReply>> broker_image_within(BrokerClient& b, std::optional<Instant> deadline);
BrainResult<std::optional<wire::msg::BrokerImageReply>> read_broker_image_reply(BrokerClient& b,
                                                                                 std::optional<Instant> deadline);
BrainResult<std::optional<std::string>> coordinator_image(BrokerClient& b);
// `version` is the program's own version text.
BrainResult<bool> announce_coordinator_image(BrokerClient& b, std::string version, std::uint64_t generation);
BrainResult<void> adapter_apply(BrokerClient& b, std::string adapter, std::string staging_dir, std::string install_dir);

// One web_chunk record as an NDJSON line on a mesh stream, send-only.
namespace webproxy {
BrainResult<void> send_web_chunk(BrokerClient& b, std::uint64_t stream_id, std::string_view bytes);
}  // namespace webproxy

// ---- readers of cross-node replies ----
namespace brain {

enum class WanOutcome : std::uint8_t { Delivered, Spooled, Duplicate, Refused, NoPerch, Unknown };
WanOutcome read_wan_outcome(std::string_view outcome);
// Records a recent-outbound row for a delivered, spooled or duplicate send that names
// a sender endpoint.
void note_outbound_delivery(WanOutcome outcome, std::string_view sender_endpoint, std::string_view target_node,
                            std::uint64_t now_ms);

struct KnockOutcome {
  enum class Kind : std::uint8_t { Queued, RateLimited, Degraded, Other } kind = Kind::Other;
  std::string text;  // Other only
  bool operator==(const KnockOutcome&) const = default;
};
KnockOutcome read_knock_outcome(std::string_view outcome);

enum class AnswerOutcome : std::uint8_t { Applied, Ignored, Other };
AnswerOutcome read_answer_outcome(std::string_view outcome);

std::uint64_t ms_until(Instant when);
void log_serve_for_declined(std::string_view target, std::string_view reason);

}  // namespace brain

namespace broker {
// Whether the broker's answer says it lost the network state an op produced. Its words
// are all that crosses the broker's socket, so they are the one place this is read.
bool is_lock_lost(const platform::IoError& e);
bool is_lock_lost(std::string_view text);
}  // namespace broker

}  // namespace qel::client

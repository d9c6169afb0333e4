// Broker pipe records of the network host: status, dialing, opening, writing,
// subscribing to and retiring peer streams, and the presence feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/minter.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// How long the broker holds a stream: `durable` until retired, or
// `connection-bound`, finished and retired when the opening pipe connection closes.
enum class StreamLifetime : std::uint8_t { Durable, ConnectionBound };
const json::EnumDef<StreamLifetime>& enum_def(StreamLifetime);

struct NetStatusReply {
  static constexpr std::string_view kind = "net-status-reply";
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::JsonValue addr;  // this node's NodeAddress, or null
  std::uint64_t conn_count = 0;
  std::uint64_t streams_held = 0;
  std::uint64_t stream_seats = 0;
  static const json::RecordDef<NetStatusReply>& json_def();
  bool operator==(const NetStatusReply&) const = default;
};

struct NetStatusReq : Bare {
  static constexpr std::string_view kind = "net-status";
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  std::uint64_t floor_seq = 0;
  StreamLifetime lifetime = StreamLifetime::Durable;
  static const json::RecordDef<NetStreamInfo>& json_def();
  bool operator==(const NetStreamInfo&) const = default;
};

struct NetStreamsReply {
  static constexpr std::string_view kind = "net-streams-reply";
  std::vector<NetStreamInfo> streams;
  static const json::RecordDef<NetStreamsReply>& json_def();
  bool operator==(const NetStreamsReply&) const = default;
};

struct NetStreamsReq : Bare {
  static constexpr std::string_view kind = "net-streams";
};

// Held until a peer's stream has brought its first bytes since the count `after`, or
// `wait_ms` passes; answered with the count then. The dispatcher waits on it in place
// of asking for the rows again and again.
struct NetStreamsWaitReq {
  static constexpr std::string_view kind = "net-streams-wait";
  std::uint64_t after = 0;
  std::uint64_t wait_ms = 0;
  static const json::RecordDef<NetStreamsWaitReq>& json_def();
  bool operator==(const NetStreamsWaitReq&) const = default;
};

struct NetStreamsArrival {
  static constexpr std::string_view kind = "net-streams-arrival";
  std::uint64_t arrivals = 0;
  static const json::RecordDef<NetStreamsArrival>& json_def();
  bool operator==(const NetStreamsArrival&) const = default;
};

// In the broker's answer to a repeated op whose connection or stream it no longer holds
// (it restarted since): the client then retries with a fresh op id.
inline constexpr std::string_view kNoLongerHeld = "no longer held";

struct NetDialReq {
  static constexpr std::string_view kind = "net-dial";
  json::JsonValue addr;  // a NodeAddress; read further only when dialing
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  static const json::RecordDef<NetDialReq>& json_def();
  bool operator==(const NetDialReq&) const = default;
};

// The same request, answered once the dial is queued rather than done.
struct NetDialSubmitReq : NetDialReq {
  static constexpr std::string_view kind = "net-dial-submit";
  using payload_record = NetDialReq;
};

struct NetDialSubmitted : Bare {
  static constexpr std::string_view kind = "net-dial-submitted";
};

// Dials this node itself.
struct NetDialLoopbackReq : Bare {
  static constexpr std::string_view kind = "net-dial-loopback";
};

struct NetDialed {
  static constexpr std::string_view kind = "net-dialed";
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  json::JsonValue remote_addr;  // null for a loopback dial; always written
  static const json::RecordDef<NetDialed>& json_def();
  bool operator==(const NetDialed&) const = default;
};

struct NetStreamOpenReq {
  static constexpr std::string_view kind = "net-stream-open";
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  StreamLifetime lifetime = StreamLifetime::Durable;
  // A message's stream: its bytes go before the connection's bulk (left out when not;
  // older daemons skip it).
  bool urgent = false;
  static const json::RecordDef<NetStreamOpenReq>& json_def();
  bool operator==(const NetStreamOpenReq&) const = default;
};

struct NetStreamOpened {
  static constexpr std::string_view kind = "net-stream-opened";
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  // The broker tells a progress write's `whole` (net-stream-taken) and cuts one whose
  // asker went before it was told; left out when false, as an older broker does.
  bool tells_whole = false;
  static const json::RecordDef<NetStreamOpened>& json_def();
  bool operator==(const NetStreamOpened&) const = default;
};

struct NetStreamOpenerReq {
  static constexpr std::string_view kind = "net-stream-opener";
  std::uint64_t stream_id = 0;
  static const json::RecordDef<NetStreamOpenerReq>& json_def();
  bool operator==(const NetStreamOpenerReq&) const = default;
};

struct NetStreamOpenerReply {
  static constexpr std::string_view kind = "net-stream-opener-reply";
  std::uint64_t stream_id = 0;
  std::optional<B64> opener_b64;  // written as null while nothing is pinned
  // Since the stream's connection last heard the peer (any packet); left out where the
  // broker cannot tell (or predates it).
  std::optional<std::uint64_t> conn_quiet_ms;
  static const json::RecordDef<NetStreamOpenerReply>& json_def();
  bool operator==(const NetStreamOpenerReply&) const = default;
};

struct NetStreamSendReq {
  static constexpr std::string_view kind = "net-stream-send";
  std::uint64_t stream_id = 0;
  B64 data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;
  bool finish = false;
  // The sender is told, in "net-stream-taken" events, how far the peer has taken the
  // bytes while the write goes on (left out when false; an older broker tells nothing).
  bool progress = false;
  static const json::RecordDef<NetStreamSendReq>& json_def();
  bool operator==(const NetStreamSendReq&) const = default;
};

struct NetSent {
  static constexpr std::string_view kind = "net-sent";
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  static const json::RecordDef<NetSent>& json_def();
  bool operator==(const NetSent&) const = default;
};

// A write asked with `progress` moved: the peer has taken `taken` of its bytes.
struct NetStreamTaken {
  static constexpr std::string_view kind = "net-stream-taken";
  std::uint64_t stream_id = 0;
  std::uint64_t taken = 0;
  // All of the write and its end went out (left out when not; older readers skip it).
  bool whole = false;
  static const json::RecordDef<NetStreamTaken>& json_def();
  bool operator==(const NetStreamTaken&) const = default;
};

struct NetStreamSubscribeReq {
  static constexpr std::string_view kind = "net-stream-subscribe";
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  static const json::RecordDef<NetStreamSubscribeReq>& json_def();
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

struct NetStreamData {
  static constexpr std::string_view kind = "net-stream-data";
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  B64 data_b64;
  static const json::RecordDef<NetStreamData>& json_def();
  bool operator==(const NetStreamData&) const = default;
};

struct NetStreamEof {
  static constexpr std::string_view kind = "net-stream-eof";
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  static const json::RecordDef<NetStreamEof>& json_def();
  bool operator==(const NetStreamEof&) const = default;
};

struct NetStreamUnsubscribeReq {
  static constexpr std::string_view kind = "net-stream-unsubscribe";
  std::uint64_t stream_id = 0;
  static const json::RecordDef<NetStreamUnsubscribeReq>& json_def();
  bool operator==(const NetStreamUnsubscribeReq&) const = default;
};

struct NetStreamUnsubscribed {
  static constexpr std::string_view kind = "net-stream-unsubscribed";
  std::uint64_t stream_id = 0;
  bool removed = false;
  static const json::RecordDef<NetStreamUnsubscribed>& json_def();
  bool operator==(const NetStreamUnsubscribed&) const = default;
};

struct NetStreamRetireReq {
  static constexpr std::string_view kind = "net-stream-retire";
  std::uint64_t stream_id = 0;
  bool terminal = false;
  static const json::RecordDef<NetStreamRetireReq>& json_def();
  bool operator==(const NetStreamRetireReq&) const = default;
};

struct NetStreamRetired {
  static constexpr std::string_view kind = "net-stream-retired";
  std::uint64_t stream_id = 0;
  bool removed = false;
  static const json::RecordDef<NetStreamRetired>& json_def();
  bool operator==(const NetStreamRetired&) const = default;
};

struct NetPresenceSubscribeReq {
  static constexpr std::string_view kind = "net-presence-subscribe";
  std::uint64_t from_seq = 0;
  static const json::RecordDef<NetPresenceSubscribeReq>& json_def();
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

struct NetPresenceEvent {
  static constexpr std::string_view kind = "net-presence-event";
  std::uint64_t seq = 0;
  std::string change;  // key "kind": "connected", "disconnected" or "dial-failed"
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::string> reason;
  json::JsonValue remote_addr;  // null: unknown, and then not written
  static const json::RecordDef<NetPresenceEvent>& json_def();
  bool operator==(const NetPresenceEvent&) const = default;
};

// Event builders.
Envelope net_dialed_event(std::uint64_t conn_id, std::string remote_id_hex,
                          std::optional<std::uint64_t> op_id, bool applied_now,
                          json::JsonValue remote_addr);
Envelope net_stream_data_event(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes);
Envelope net_stream_eof_event(std::uint64_t stream_id, std::uint64_t next_seq);
Envelope net_presence_event(const NetPresenceEvent& ev);

}  // namespace qel::wire::msg

// Cross-node stream records: the kind of an inbound stream as its first record names
// it, the cross-node message (`WanMessage`) and its answer (`WanReply`), and the error
// of a live terminal relay that fell behind its output ring.
//
// Every record travels as one compact JSON object per line. Readers skip unknown
// members, refuse a member given twice and take null for an optional member as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// In declaration order; Unknown last.
enum class StreamKind : std::uint8_t {
  Sync,
  Update,
  Notif,
  WanMsg,
  Registry,
  Attach,
  Rest,
  ShellLink,
  ServeProbe,
  DigestPull,
  Knock,
  Fork,
  Presence,
  Redeem,
  Seal,
  Answer,
  Web,
  Unknown,
};

// "Sync", "WanMsg", ... "Unknown".
std::string_view stream_kind_name(StreamKind k);

// The kind named by the first record of a stream, by the ordered mark table: the
// text of "kind" first, then member names. Anything else (not an object included)
// is Unknown.
StreamKind classify_stream(const proto::json::JsonValue& first);

// What a stream of unknown kind is refused with; the broker's refusal of a request kind
// it does not serve starts with it too, and its clients tell that refusal by it.
inline constexpr std::string_view unknown_command_kind = "unknown command kind";

// The live relay of an attach stream met an output gap again at the floor it had
// re-subscribed from.
struct ControllerIrrecoverablyBehind {
  std::uint64_t floor = 0;
  // "controller fell irrecoverably behind the live ring at seq {floor} (dropped frames
  // rolled out of the ring)"
  std::string message() const;
  // "ControllerIrrecoverablyBehind { floor: {floor} }"
  std::string debug() const;
  bool operator==(const ControllerIrrecoverablyBehind&) const = default;
};

struct WanMessage {
  std::string target;
  std::string from;
  std::string body;  // one whole EVENT text
  std::string op_id;
  std::optional<std::string> sender_proven;
  std::optional<std::string> sender_origin;

  static const proto::json::RecordDef<WanMessage>& json_def();
  std::string to_json() const;
  static qel::Result<WanMessage, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const WanMessage&) const = default;
};

// The longest message body a sender takes.
inline constexpr std::size_t kMessageBodyMax = 1024 * 1024;
// The longest first record of a peer's stream a node takes: the largest a sender writes.
// A message's body may grow six times on the way (a control character is written as
// its six-byte escape, a quote in an event as "&quot;"), and the rest of the record (its
// addresses, op id and the event's attributes, which a command line bounds) is given
// 2 MiB. Senders check their record against it, so no record a sender writes is past it.
inline constexpr std::size_t kFirstRecordMax = 6 * kMessageBodyMax + (2u << 20);
// What nodes of builds before this one keep of a stream's first line: one longer than
// this never got its kind read there, and went unanswered.
inline constexpr std::size_t kOlderFirstRecordMax = 65536;

// Outcomes the receiving node writes.
namespace wan_outcome {
inline constexpr std::string_view delivered = "delivered";
inline constexpr std::string_view spooled = "spooled";
inline constexpr std::string_view duplicate = "duplicate";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view no_perch = "no_perch";
// A first record past kFirstRecordMax: refused before anything of it was read as a
// record, so nothing was delivered; the detail is the receiver's bound in decimal. An
// older sender reads an outcome it does not know as an unconfirmed delivery.
inline constexpr std::string_view too_large = "too_large";
}  // namespace wan_outcome

// Why a stream whose first record (the text up to its first line feed) is `record` would
// be refused by every node: none when it is within kFirstRecordMax.
std::optional<std::string> first_record_too_large(std::string_view record);

// The refusal of a stream whose first record is past `bound`: one reply line, in the
// shape every reply of a request stream reads ("outcome" and "detail").
std::string encode_too_large_refusal(std::size_t bound);

// Why a "no_perch" took nothing although the endpoint is there: its store could not be
// read or written. A reader that knows none of these (or an older peer, which skips the
// member) says the plain "no_perch".
namespace wan_detail {
inline constexpr std::string_view store_held_stopped = "store_held_stopped";  // its write lock's holder is stopped
inline constexpr std::string_view store_failed = "store_failed";              // any other failure of the store
}  // namespace wan_detail

struct WanReply {
  std::string outcome;
  std::optional<std::string> detail{};  // left out when absent

  static const proto::json::RecordDef<WanReply>& json_def();
  std::string to_json() const;
  static qel::Result<WanReply, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const WanReply&) const = default;
};

}  // namespace qel::wire

namespace qel::wire::ndjson {

// The record's compact JSON and one line feed.
std::string encode_wan_message(const WanMessage& m);
std::string encode_wan_reply(const WanReply& r);

class WanMessageDecoder : public LineDecoder<WanMessage> {
 public:
  WanMessageDecoder() : LineDecoder(&WanMessage::from_json_line) {}
};
class WanReplyDecoder : public LineDecoder<WanReply> {
 public:
  WanReplyDecoder() : LineDecoder(&WanReply::from_json_line) {}
};

}  // namespace qel::wire::ndjson

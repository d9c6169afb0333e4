// Pushing one subnet's seals and seal enrollments to a peer, and the reply record of a
// shell-link stream.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/line_decoder.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::wire {

// The seal feed's line: a seal or a seal enrollment, the stored record nested whole.
namespace seal_wire {
struct Seal {
  static constexpr std::string_view tag = "seal";
  proto::json::JsonValue record;
  static const proto::json::RecordDef<Seal>& record_def();
  bool operator==(const Seal&) const = default;
};
struct SealEnrollment {
  static constexpr std::string_view tag = "seal_enrollment";
  proto::json::JsonValue record;
  static const proto::json::RecordDef<SealEnrollment>& record_def();
  bool operator==(const SealEnrollment&) const = default;
};
}  // namespace seal_wire

struct SealWireRecord {
  using Variant = std::variant<seal_wire::Seal, seal_wire::SealEnrollment>;
  Variant v;
  std::string to_json() const;
  static qel::Result<SealWireRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const SealWireRecord&) const = default;
};

namespace ndjson {
// The record's compact JSON and one line feed.
std::string encode_seal_wire_record(const SealWireRecord& r);
class SealWireRecordDecoder : public LineDecoder<SealWireRecord> {
 public:
  SealWireRecordDecoder() : LineDecoder(&SealWireRecord::from_json_line) {}
};
}  // namespace ndjson

// A stored seal as the push needs it: its minter text and the whole stored record.
struct StoredSeal {
  std::string minter;
  proto::json::JsonValue record;
};
// A stored enrollment: its subnet and the whole stored record.
struct StoredEnrollment {
  std::string subnet;
  proto::json::JsonValue record;
};

// The payload for subnet `subnet`: one seal wire line ({"kind":"seal","record":...})
// per seal whose minter is a fully qualified address in exactly that subnet, in store
// order, then one ({"kind":"seal_enrollment","record":...}) per enrollment of that
// subnet. Empty when nothing belongs to the subnet.
std::string seal_push_payload(std::span<const StoredSeal> seals,
                              std::span<const StoredEnrollment> enrollments,
                              std::string_view subnet);

// Opens a stream on the peer connection, sends the payload and retires the stream.
using OneShotSend = std::function<qel::Result<void, std::string>(std::string_view payload)>;

// Sends the payload as one one-shot stream; sends nothing when it is empty. The
// send's failure is returned unchanged.
qel::Result<void, std::string> push_seals(std::span<const StoredSeal> seals,
                                            std::span<const StoredEnrollment> enrollments,
                                            std::string_view subnet, const OneShotSend& send);

// The `reply` variant of a shell-link record.
ShellLinkReply shell_link_reply(std::string_view outcome, std::string detail);

}  // namespace qel::wire

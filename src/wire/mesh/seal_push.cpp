#include "wire/mesh/seal_push.hpp"

#include "platform/result.hpp"
#include "proto/addr.hpp"
#include "proto/json_build.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "wire/codec/tagged_union_impl.hpp"

namespace qel::wire {

namespace seal_wire {
const proto::json::RecordDef<Seal>& Seal::record_def() {
  static const proto::json::RecordDef<Seal> d{"SealWireRecord::Seal",
                                              {proto::json::field("record", &Seal::record)},
                                              false, false, "struct variant SealWireRecord::Seal"};
  return d;
}
const proto::json::RecordDef<SealEnrollment>& SealEnrollment::record_def() {
  static const proto::json::RecordDef<SealEnrollment> d{
      "SealWireRecord::SealEnrollment", {proto::json::field("record", &SealEnrollment::record)},
      false, false, "struct variant SealWireRecord::SealEnrollment"};
  return d;
}
}  // namespace seal_wire

std::string SealWireRecord::to_json() const {
  return proto::json::to_compact(tagged::write(v, "kind"));
}

qel::Result<SealWireRecord, proto::json::Error> SealWireRecord::from_json_line(std::string_view line) {
  auto r = tagged::parse<Variant>(line, "kind", "SealWireRecord");
  if (!r) return std::unexpected(r.error());
  return SealWireRecord{std::move(*r)};
}

std::string ndjson::encode_seal_wire_record(const SealWireRecord& r) { return r.to_json() + "\n"; }

namespace {
void append_line(std::string& out, SealWireRecord rec) { out += ndjson::encode_seal_wire_record(rec); }
}  // namespace

std::string seal_push_payload(std::span<const StoredSeal> seals,
                              std::span<const StoredEnrollment> enrollments,
                              std::string_view subnet) {
  std::string out;
  for (const auto& s : seals) {
    auto addr = proto::addr::parse_address(s.minter);
    if (!addr || !addr->fully_qualified() || *addr->subnet != subnet) continue;
    append_line(out, SealWireRecord{seal_wire::Seal{s.record}});
  }
  for (const auto& e : enrollments)
    if (e.subnet == subnet) append_line(out, SealWireRecord{seal_wire::SealEnrollment{e.record}});
  return out;
}

qel::Result<void, std::string> push_seals(std::span<const StoredSeal> seals,
                                            std::span<const StoredEnrollment> enrollments,
                                            std::string_view subnet, const OneShotSend& send) {
  const std::string payload = seal_push_payload(seals, enrollments, subnet);
  if (payload.empty()) return {};
  return send(payload);
}

ShellLinkReply shell_link_reply(std::string_view outcome, std::string detail) {
  return ShellLinkReply{std::string(outcome), std::move(detail)};
}

}  // namespace qel::wire

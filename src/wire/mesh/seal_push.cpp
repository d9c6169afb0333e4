#include "wire/mesh/seal_push.hpp"

#include "platform/result.hpp"
#include "proto/addr.hpp"
#include "proto/json_build.hpp"

namespace qel::wire {

namespace {
void append_line(std::string& out, std::string_view kind, const proto::json::JsonValue& record) {
  auto line = proto::json::make_object();
  proto::json::set(line, "kind", proto::json::make_string(std::string(kind)));
  proto::json::set(line, "record", record);
  out += proto::json::to_compact(line);
  out.push_back('\n');
}
}  // namespace

std::string seal_push_payload(std::span<const StoredSeal> seals,
                              std::span<const StoredEnrollment> enrollments,
                              std::string_view subnet) {
  std::string out;
  for (const auto& s : seals) {
    auto addr = proto::addr::parse_address(s.minter);
    if (!addr || !addr->fully_qualified() || *addr->subnet != subnet) continue;
    append_line(out, "seal", s.record);
  }
  for (const auto& e : enrollments)
    if (e.subnet == subnet) append_line(out, "seal_enrollment", e.record);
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

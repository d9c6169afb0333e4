// Fuzzes the digest's line readers and what is built from them: every line of the
// input is read as a digest record or a context note the way digest.log is read, what
// reads must write back and read again to the same record, and the records fold into
// turns under any tuning without fault. The whole input is also read as the payload of
// a digest pull's reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "live/projection.hpp"
#include "proto/json_codec.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::fuzz::digest_lines_target {

namespace pj = qel::live::projection;

QEL_FUZZ_TARGET(digest_lines) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<pj::ProjectionItem> items;
  std::vector<pj::DigestRecord> records;
  std::uint64_t seq = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (auto note = pj::parse_context_line(line)) {
      items.emplace_back(*note);
      continue;
    }
    auto r = pj::parse_record_line(line);
    if (!r) {
      if (r.error().text().empty()) std::abort();
      continue;
    }
    auto again = pj::parse_record_line(qel::proto::json::to_compact_record(*r));
    if (!again || !(*again == *r)) std::abort();
    records.push_back(*r);
    items.emplace_back(pj::RecordItem{*r, seq++});
    if (seq % 3 == 0) items.emplace_back(pj::BoundaryItem{"clear", {}});
  }
  for (std::uint64_t window : {std::uint64_t{0}, std::uint64_t{2}, pj::every_turn})
    for (bool idle : {false, true}) {
      auto turns = pj::project(items, {window, seq % 7, seq % 2 == 0, idle});
      for (const auto& t : turns)
        if (!t.input && t.entries.empty()) std::abort();  // every turn has an input or an entry
      (void)pj::project_records(records, {window, 3, true, idle});
    }

  auto snap = qel::wire::parse_msg<qel::wire::msg::SnapshotPayload>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (snap) {
    auto back = qel::wire::parse_msg<qel::wire::msg::SnapshotPayload>(
        qel::proto::json::to_compact(qel::wire::write_msg(*snap)));
    if (!back || !(*back == *snap)) std::abort();
  } else if (snap.error().message.empty()) {
    std::abort();
  }
  return 0;
}

}  // namespace qel::fuzz::digest_lines_target

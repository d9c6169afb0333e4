// Fuzzes the readers of line and file records: attach records (from a line and from a
// parsed value, and through the NDJSON decoder), web records, apply state, key
// commands, deadline anchors and the release-pull stream's records. Whatever reads
// must write back and read again to the same record; a failure always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "proto/json.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/local/events.hpp"
#include "wire/mesh/attach_lines.hpp"
#include "wire/mesh/feed_records.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::fuzz::line_records_target {

using namespace qel::wire;

template <class R>
void must_fail_with_text(const R& r) {
  if (!r && r.error().message.empty()) std::abort();
}

QEL_FUZZ_TARGET(line_records) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto a = msg::read_attach_record(text);
  must_fail_with_text(a);
  if (a) {
    auto again = msg::read_attach_record(msg::write_attach_record(*a));
    if (!again || !(*again == *a)) std::abort();
  }
  if (auto v = qel::proto::json::parse_value(text)) {
    auto b = msg::attach_record_from_value(*v);
    must_fail_with_text(b);
    if (b) {
      auto again = msg::read_attach_record(msg::write_attach_record(*b));
      if (!again || !(*again == *b)) std::abort();
    }
    auto w = web_record_from_value(*v);
    must_fail_with_text(w);
    auto e = read_msg<msg::EndpointInjected>(*v);
    must_fail_with_text(e);
    if (e && !(read_msg<msg::EndpointInjected>(write_msg(*e)).value() == *e)) std::abort();
  }

  // Every complete line the decoder hands out is one that the line reader takes.
  ndjson::AttachRecordDecoder dec;
  for (const auto& rec : dec.decode(text)) {
    auto again = msg::read_attach_record(msg::write_attach_record(rec));
    if (!again || !(*again == rec)) std::abort();
  }

  auto web = read_web_record(text);
  must_fail_with_text(web);
  if (web) {
    auto again = read_web_record(write_web_record(*web));
    if (!again || !(*again == *web)) std::abort();
  }
  auto ap = read_applied_record(text);
  must_fail_with_text(ap);
  if (ap) {
    auto again = read_applied_record(write_applied_record(*ap));
    if (!again || !(*again == *ap)) std::abort();
  }
  must_fail_with_text(read_key_cmd(text));
  auto upd = UpdRecord::from_json_line(text);
  must_fail_with_text(upd);
  if (upd) {
    auto again = UpdRecord::from_json_line(upd->to_json());
    if (!again || !(*again == *upd)) std::abort();
  }
  auto da = read_deadline_anchor(text);
  must_fail_with_text(da);
  if (da && !(read_deadline_anchor(write_deadline_anchor(*da)).value() == *da)) std::abort();
  return 0;
}

}  // namespace qel::fuzz::line_records_target

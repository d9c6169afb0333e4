#include "wire/mesh/notif_row.hpp"

#include "platform/result.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "wire/codec/tagged_union_impl.hpp"

namespace qel::wire {

namespace json = proto::json;
using json::field;
using json::Read;
using json::RecordDef;
using json::Write;

namespace {
// `seen`: an array of texts kept as an ordered set; a repeated text counts once.
struct SeenSet {
  static json::Result<std::set<std::string>> read(const json::Node& n) {
    auto v = json::Codec<std::vector<std::string>>::read(n);
    if (!v) return std::unexpected(v.error());
    return std::set<std::string>(v->begin(), v->end());
  }
  static json::ordered_json write(const std::set<std::string>& s) {
    json::ordered_json a = json::ordered_json::array();
    for (const auto& x : s) a.push_back(x);
    return a;
  }
};
}  // namespace

const json::EnumDef<NotifScope>& enum_def(NotifScope) {
  static const json::EnumDef<NotifScope> d{
      "NotifScope", {{NotifScope::Subnet, "subnet"}, {NotifScope::Node, "node"}}};
  return d;
}

const RecordDef<NotifRow>& NotifRow::json_def() {
  static const RecordDef<NotifRow> d{
      "NotifRow",
      {
          field("notif_id", &NotifRow::notif_id),
          field("subnet", &NotifRow::subnet),
          field("kind", &NotifRow::kind),
          field("from_id", &NotifRow::from_id),
          field("to_id", &NotifRow::to_id, Read::Optional, Write::SkipNone),
          field("body", &NotifRow::body),
          field("created_ms", &NotifRow::created_ms),
          field("dismissed", &NotifRow::dismissed),
          codec::field_as<SeenSet>("seen", &NotifRow::seen),
          field("last_surfaced_ms", &NotifRow::last_surfaced_ms),
          field("scope", &NotifRow::scope, Read::Defaulted, Write::SkipDefault),
          field("coalesce_key", &NotifRow::coalesce_key, Read::OptionalDefaultNone, Write::SkipNone),
          field("expires_ms", &NotifRow::expires_ms, Read::OptionalDefaultNone, Write::SkipNone),
      }};
  return d;
}

namespace notif {
const RecordDef<Row>& Row::record_def() {
  static const RecordDef<Row> d{"NotifRecord::Row", {field("row", &Row::row)}, false, false,
                                "struct variant NotifRecord::Row"};
  return d;
}
const RecordDef<Held>& Held::record_def() {
  static const RecordDef<Held> d{"NotifRecord::Held",
                                 {field("ids", &Held::ids), field("dismissed", &Held::dismissed, Read::Defaulted,
                                                                  Write::SkipDefault)},
                                 false, false, "struct variant NotifRecord::Held"};
  return d;
}
const RecordDef<Want>& Want::record_def() {
  static const RecordDef<Want> d{"NotifRecord::Want", {field("ids", &Want::ids)}, false, false,
                                 "struct variant NotifRecord::Want"};
  return d;
}
}  // namespace notif

std::string write_notif_record(const NotifRecord& rec) {
  return json::to_compact(tagged::write(rec.v, "kind"));
}

qel::Result<NotifRecord, json::Error> read_notif_record(std::string_view line) {
  auto r = tagged::parse<NotifRecord::Variant>(line, "kind", "NotifRecord");
  if (!r) return std::unexpected(r.error());
  // Built in place: moving the variant into the result trips a false alarm of g++ 12.
  qel::Result<NotifRecord, json::Error> out{std::in_place};
  out->v = std::move(*r);
  return out;
}

std::string ndjson::encode_notif_record(const NotifRecord& rec) {
  return write_notif_record(rec) + "\n";
}

}  // namespace qel::wire

QEL_WIRE_CODEC(qel::wire::NotifRow);

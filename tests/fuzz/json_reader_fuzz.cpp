// Reader invariants on any input: no crash, faults inside the text, complete trees
// round-trip through both writers, and records read back equal after writing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_records.hpp"
#include "fuzz/fuzz_target.hpp"
#include "proto/json.hpp"

namespace qel::fuzz::json_reader_target {

namespace json = qel::proto::json;

// Parses one input first as a generic tree and then as a Root, and checks that the two outcomes
// agree. The tree's d.syntax decides which checks apply, and a Root may be read only when it is
// unset. The last two parses discard their results, so they only exercise the readers. A failed
// CHECK traps and ends the process.
#define CHECK(c) \
  do {           \
    if (!(c)) __builtin_trap(); \
  } while (0)

QEL_FUZZ_TARGET(json_reader) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Doc d = json::parse_doc(text);
  if (d.syntax) {
    // An offset equal to size is allowed, so a fault can point just past the last byte.
    CHECK(d.syntax->offset && *d.syntax->offset <= size);
    json::Error e = d.locate(*d.syntax);
    CHECK(e.has_position && e.line >= 1);
    CHECK(!e.text().empty());
    // A faulty text may still leave a partial tree, or none at all.
    if (d.root) CHECK(d.root->end <= size);
  } else {
    CHECK(d.root && d.root->complete && d.root->end <= size);
    json::JsonValue v = json::to_value(*d.root);
    auto compact = json::parse_value(json::to_compact(v));
    CHECK(compact && *compact == v);
    auto pretty = json::parse_value(json::to_pretty(v));
    CHECK(pretty && *pretty == v);
    CHECK(json::to_compact(*compact) == json::to_compact(v));
  }

  auto r = json::parse_record<qel::fuzz::Root>(text);
  if (r) {
    CHECK(!d.syntax);
    auto back = json::parse_record<qel::fuzz::Root>(qel::proto::store_json::to_compact(*r));
    CHECK(back && *back == *r);
    auto back2 = json::parse_record<qel::fuzz::Root>(qel::proto::store_json::to_pretty(*r));
    CHECK(back2 && *back2 == *r);
  } else {
    CHECK(!r.error().text().empty());
    if (r.error().has_position) CHECK(r.error().line >= 1);
  }
  if (!d.syntax) {
    // The root can be dereferenced because the same d.syntax condition led to the CHECK on d.root
    // above.
    auto fv = json::from_value<qel::fuzz::Root>(json::to_value(*d.root));
    (void)fv;
  }
  (void)json::parse_record<std::vector<qel::fuzz::Tagged>>(text);
  (void)json::parse_record<std::map<std::string, qel::fuzz::Shade>>(text);
  return 0;
}

}  // namespace qel::fuzz::json_reader_target

#undef CHECK

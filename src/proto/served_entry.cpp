/*
 * Describes the served entry to the JSON codec, names its kinds and checks names against the
 * reserved ones. The record definition is the single field list: the flat writer uses it too, to
 * put the members into an object that a listing can then extend.
 */
#include "proto/served_entry.hpp"

#include "platform/utf8.hpp"
#include "proto/json_codec.hpp"

namespace qel::proto {

using json::field;
using R = json::Read;

// Lengths are compared first, then letters with A-Z folded by hand, so the locale plays no part.
// "Docs" is reserved, "docs2" is not.
bool is_reserved_served_name(std::string_view name) {
  static constexpr std::string_view reserved[] = {"a", "f", "m", "bin", "docs", "install"};
  for (std::string_view r : reserved) {
    if (r.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < r.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == r[i];
    }
    if (same) return true;
  }
  return false;
}

// The argument's value is unused; its type alone selects this overload.
const json::EnumDef<ServedKind>& enum_def(ServedKind) {
  static const json::EnumDef<ServedKind> d{
      "ServedKind", {{ServedKind::File, "file"}, {ServedKind::Dir, "dir"}, {ServedKind::Attachment, "attachment"}}};
  return d;
}

// The definition is built once, on the first call, and callers share a reference to it.
const json::RecordDef<ServedEntry>& ServedEntry::json_def() {
  // In the array form only `audience` and `short_alias` may be cut off.
  static const json::RecordDef<ServedEntry> d{"ServedEntry",
                                              {
                                                  field("id", &ServedEntry::id),
                                                  field("kind", &ServedEntry::kind),
                                                  field("path", &ServedEntry::path),
                                                  field("served_name", &ServedEntry::served_name),
                                                  field("registered_at_ms", &ServedEntry::registered_at_ms),
                                                  field("ttl_ms", &ServedEntry::ttl_ms, R::Optional),
                                                  field("audience", &ServedEntry::audience, R::OptionalDefaultNone),
                                                  field("origin", &ServedEntry::origin, R::Optional),
                                                  field("adapter", &ServedEntry::adapter, R::Optional),
                                                  field("short_alias", &ServedEntry::short_alias, R::Defaulted),
                                              },
                                              true};
  return d;
}

qel::Result<void, std::string> ServedEntry::serialize_flat(json::JsonValue& obj) const {
  // The path is checked before `obj` is touched, so a refused record leaves the caller's object as
  // it was.
  if (!platform::utf8::is_valid_utf8(path)) return std::unexpected(std::string(kPathNotText));
  auto& o = obj.get_mut();
  // Only null is replaced; an object that already holds members is not reset.
  if (o.is_null()) o = json::ordered_json::object();
  json::write_fields_into(o, *this, json_def());
  return {};
}

}  // namespace qel::proto

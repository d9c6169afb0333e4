// One thing the node serves over HTTP, as the serving registry keeps it and as serve
// results carry it. The registry (store/serving.hpp) and the serve control records
// (wire/serve.hpp) share this one record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::proto::json {
class JsonValue;
template <class E>
struct EnumDef;
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::proto {

// Names the web front keeps for its own pages ("a", "f", "m", "bin", "docs",
// "install"), ASCII case ignored: no served name, short path or node label may be one.
bool is_reserved_served_name(std::string_view name);

enum class ServedKind : std::uint8_t { File, Dir, Attachment };
const json::EnumDef<ServedKind>& enum_def(ServedKind);

// Keys are written in this order, every one of them, with null for an absent
// optional. Reading refuses keys that name no field.
struct ServedEntry {
  std::string id;    // random version 4 UUID, lower-case hyphenated
  ServedKind kind = ServedKind::File;
  std::string path;  // absolute source path; for an attachment its snapshot copy
  std::string served_name;
  std::uint64_t registered_at_ms = 0;
  std::optional<std::uint64_t> ttl_ms;  // none: never expires
  std::optional<std::string> audience;
  std::optional<std::string> origin;
  std::optional<std::string> adapter;   // the adapter whose web root this is
  bool short_alias = false;
  static const json::RecordDef<ServedEntry>& json_def();
  bool operator==(const ServedEntry&) const = default;

  // Writes the members above, in order, into `obj` (an object, or null that becomes
  // one), for listings that add members of their own after them. A path that is not
  // valid UTF-8 fails the whole record with kPathNotText.
  static constexpr std::string_view kPathNotText = "path contains invalid UTF-8 characters";
  qel::Result<void, std::string> serialize_flat(json::JsonValue& obj) const;
};

}  // namespace qel::proto

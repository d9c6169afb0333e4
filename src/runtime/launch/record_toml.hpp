// record.toml: the registration record the adapter registry keeps for each installed
// adapter, its reader and writer on the document path, and the two orders in which
// the registry lists records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::registry {

// Where the adapter's manifest is read from: its own directory under the adapters
// root, or the directory it was registered from.
enum class RecordMode : std::uint8_t { Copy, Pointer };

}  // namespace qel::runtime::registry

namespace qel::runtime::manifest {
template <>
struct EnumTraits<registry::RecordMode> {
  static constexpr std::string_view type_name = "RecordMode";
  static constexpr std::array names = std::to_array<std::string_view>({"copy", "pointer"});
};
}  // namespace qel::runtime::manifest

namespace qel::runtime::registry {

struct AdapterRecord {
  std::string name;
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;  // exactly as recorded
  std::uint64_t registered_at_ms = 0;
  bool active = false;
  bool operator==(const AdapterRecord&) const = default;
};

// The six keys in declared order, every one required.
extern const manifest::RecordKeys adapter_record_keys;

// Field number 0-5 of a record.toml key, 6 for any other text (exact bytes).
std::size_t adapter_record_field_id(std::string_view key);

// Ascending by name, bytewise (upper case before lower case, a prefix first).
// Stable: equal records keep their order.
void sort_by_name(std::vector<AdapterRecord>& records);

// Most recently registered first; equal times by name as above. Stable.
void sort_newest_first(std::vector<AdapterRecord>& records);

}  // namespace qel::runtime::registry

namespace qel::runtime::manifest_doc {

// The record from one item: the keyed form (unknown keys skipped), the positional
// form, and a datetime (which names no field, so `name` is missing).
toml_doc::ReadResult<registry::AdapterRecord> adapter_record_from_item(toml_doc::Item item);

// Parses a record.toml text and reads its root table; a refusal carries the text.
toml_doc::ReadResult<registry::AdapterRecord> read_adapter_record(std::string_view text);

// The six keys as `key = value` lines in declared order. A registration time above
// 2^63-1 cannot be a TOML integer: "out-of-range value for u64 type", and no text.
qel::Result<std::string, manifest_toml::WriteError> write_adapter_record(const registry::AdapterRecord& r);

}  // namespace qel::runtime::manifest_doc

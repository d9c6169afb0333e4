// The registration record the adapter registry keeps for each installed adapter, and
// the two orders in which the registry lists records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/manifest/manifest.hpp"

namespace qel::runtime::registry {

// Where the adapter's manifest is read from: its own directory under the adapters
// root, or the directory it was registered from.
enum class RecordMode : std::uint8_t { Copy, Pointer };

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

// record.toml on the document path: the reader and writer of the registration record
// the adapter registry keeps for each installed adapter.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/registry/adapter_record.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::manifest {
template <>
struct EnumTraits<registry::RecordMode> {
  static constexpr std::string_view type_name = "RecordMode";
  static constexpr std::array names = std::to_array<std::string_view>({"copy", "pointer"});
};
}  // namespace qel::runtime::manifest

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

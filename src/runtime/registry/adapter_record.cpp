#include "runtime/registry/adapter_record.hpp"

#include <algorithm>
#include <array>

namespace qel::runtime::registry {

namespace {

constexpr std::array record_key_names = std::to_array<std::string_view>(
    {"name", "kind", "mode", "source_dir", "registered_at_ms", "active"});
constexpr std::array<bool, 6> record_required{true, true, true, true, true, true};

// Compares as unsigned bytes, whatever the signedness of char.
bool name_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

const manifest::RecordKeys adapter_record_keys{"AdapterRecord", record_key_names, record_required};

std::size_t adapter_record_field_id(std::string_view key) { return adapter_record_keys.field_id(key); }

void sort_by_name(std::vector<AdapterRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const AdapterRecord& a, const AdapterRecord& b) { return name_less(a.name, b.name); });
}

void sort_newest_first(std::vector<AdapterRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const AdapterRecord& a, const AdapterRecord& b) {
    if (a.registered_at_ms != b.registered_at_ms) return a.registered_at_ms > b.registered_at_ms;
    return name_less(a.name, b.name);
  });
}

}  // namespace qel::runtime::registry

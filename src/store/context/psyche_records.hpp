// The two records about hosting an endpoint's psyche that info.json carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

// Why hosting the psyche last failed, and how many times in a row.
struct PsycheHostError {
  std::string reason;
  std::string ts;             // UTC "YYYY-MM-DDTHH:MM:SSZ"
  std::uint32_t attempts = 0; // from 1, held at the u32 maximum
  std::map<std::string, std::string> slots;  // left out when empty

  bool operator==(const PsycheHostError&) const = default;
  static const proto::json::RecordDef<PsycheHostError>& json_def();
};

// An adapter role that psyche hosting needs and that is missing, since when.
struct PsycheRoleAbsent {
  std::string role;
  std::string since;  // UTC; kept while the same role stays absent

  bool operator==(const PsycheRoleAbsent&) const = default;
  static const proto::json::RecordDef<PsycheRoleAbsent>& json_def();
};

}  // namespace qel::store

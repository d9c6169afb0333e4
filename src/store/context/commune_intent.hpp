// commune-intent.json in an endpoint's perch: a commune that was asked for and has
// not landed yet (trigger, when it started, the role's bound).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct CommuneIntent {
  std::string trigger;
  std::uint64_t started_ms = 0;
  std::uint64_t budget_secs = 0;
  static const proto::json::RecordDef<CommuneIntent>& json_def();
  bool operator==(const CommuneIntent&) const = default;
};

qel::Result<CommuneIntent, proto::json::Error> parse_commune_intent(std::string_view text);
std::string to_stored(const CommuneIntent& r);  // pretty, no final line feed

}  // namespace qel::store

namespace qel::store::commune_intent {

std::filesystem::path path_in(const std::filesystem::path& perch);
// Pretty JSON {trigger, started_ms, budget_secs}, the directory made when missing.
// Callers treat it as best effort.
qel::Result<void, std::string> write(const std::filesystem::path& perch, const CommuneIntent& intent);
// None when missing, unreadable or not a whole record.
std::optional<CommuneIntent> read(const std::filesystem::path& perch);
// A failure, a missing file included, is ignored.
void clear(const std::filesystem::path& perch);

}  // namespace qel::store::commune_intent

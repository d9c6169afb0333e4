// commune-intent.json in an endpoint directory: present while an echo commune turn of
// the endpoint's psyche runs, saying what started it and how long it may take.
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

// Best effort: a failure is dropped.
void write(const std::filesystem::path& endpoint_dir, const CommuneIntent& intent);
std::optional<CommuneIntent> read(const std::filesystem::path& endpoint_dir);
void clear(const std::filesystem::path& endpoint_dir);

}  // namespace qel::store::commune_intent

// commune-intent.json in an endpoint's perch: a commune that was asked for and has
// not landed yet (trigger, when it started, the role's bound).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qel::store {

struct CommuneIntent {
  std::string trigger;
  std::uint64_t started_ms = 0;
  std::uint64_t budget_secs = 0;
  bool operator==(const CommuneIntent&) const = default;
};

}  // namespace qel::store

namespace qel::store::commune_intent {

std::filesystem::path path_in(const std::filesystem::path& perch);
// Indented JSON {trigger, started_ms, budget_secs}.
qel::Result<void, std::string> write(const std::filesystem::path& perch, const CommuneIntent& intent);
std::optional<CommuneIntent> read(const std::filesystem::path& perch);
void clear(const std::filesystem::path& perch);

}  // namespace qel::store::commune_intent

// Tells every online shell linked to an endpoint whether that endpoint is busy or idle
// and since when. A pass runs every 2 s, or within 200 ms once `activity-flip` appears
// in the identity directory; only shells whose state changed since the last report get
// a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace qel::brain::activity {

struct Reported {
  std::string token;
  bool idle = false;
  std::optional<std::uint64_t> since;
  bool operator==(const Reported&) const = default;
};
// (owner, shell id) -> what was last reported.
using ReportedMap = std::map<std::pair<std::string, std::string>, Reported>;

std::filesystem::path flip_path();
// Creates the trigger (and its directory), empty.
void touch(const std::filesystem::path& path);

// One pass: reports the changed entries and replaces the map with what it saw.
// Returns how many records it sent.
std::size_t flip_pass(const std::filesystem::path& vunery, std::string_view drive_pipe, ReportedMap& reported,
                      std::uint64_t now_ms);

void flip_loop(std::stop_token stop);

}  // namespace qel::brain::activity

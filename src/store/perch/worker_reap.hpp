// The sweep of one owner's nested worker perches: workers that are too old, orphaned,
// or neither ready nor holding messages lose their perch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::perch {

// The ids of the workers whose perches were deleted, in directory order. An age limit
// of 0 means none.
std::vector<std::string> reap_idle_workers_in(const std::filesystem::path& vunery, std::string_view owner,
                                              bool owner_live, std::uint64_t max_age_secs, std::uint64_t now_secs);
std::vector<std::string> reap_idle_workers(std::string_view owner, bool owner_live, std::uint64_t max_age_secs,
                                           std::uint64_t now_secs);
// 0 stays 0; anything below an hour becomes an hour.
std::uint64_t worker_age_limit(std::uint64_t configured_secs);

}  // namespace qel::store::perch

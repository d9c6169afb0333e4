// `qel api seed`: leaves a harness session's id with the daemon, keyed by the parent
// pid, for a later `qel api listen` under the same process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli::api {

// Whole seconds since the Unix epoch in decimal; "0" before it.
std::string unix_time_text();
// The current directory as text with forward slashes; none when it cannot be read.
std::optional<std::string> seed_cwd();

int seed(std::uint32_t pid, std::string_view session_id);

}  // namespace qel::cli::api

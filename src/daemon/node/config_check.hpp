// Whether daemon.json can be used as written. A file that cannot is served as the
// defaults, so the daemon logs why and `qel node status` shows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qel::daemon::config_check {

// What is wrong with the daemon.json at `path`, the path first; none when it is
// absent or reads and parses.
std::optional<std::string> config_fault_at(const std::filesystem::path& path);
std::optional<std::string> config_fault();

}  // namespace qel::daemon::config_check

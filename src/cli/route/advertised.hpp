// Whether this node's daemon advertised an endpoint as a command changed it: the
// command's answer is the registry host's, which alone knows the rows made since the
// snapshot files were last written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/registry/registry_bounds.hpp"
#include "platform/proc/proc.hpp"

namespace qel::cli {

struct AdvertVerdict {
  enum class Kind : std::uint8_t {
    Advertised,
    // A subnet's registry had no room for its row. words: which and how full
    LeftOut,
    // No daemon runs here: the snapshot files are the registry's last word
    NoDaemon,
    // The registry did not tell within the wait, or named too many to tell. words: why
    Unknown,
    // The daemon takes connections and does not answer. words: the daemon's silence
    Silent,
  } kind = Kind::Unknown;
  std::string words;
};

// The verdict file of an older build, which wrote no boot: taken as of this boot when it
// was written since `daemon_started` (the daemon that runs now, whose own file it then
// is); none for any other file, or when that start is not known.
std::optional<net::registry::TickVerdict> older_build_verdict(const std::filesystem::path& dir,
                                                              std::optional<platform::proc::FileTime> daemon_started);

// Asks the daemon's registry to advertise at once and takes the verdict of its first
// tick that began after `changed_ns` (net::registry::steady_now_ns, taken once the
// change was written). The wait ends `quiet` after the registry last told anything.
AdvertVerdict await_advertised(std::string_view endpoint, std::uint64_t changed_ns,
                               std::chrono::milliseconds quiet = std::chrono::seconds(30));

}  // namespace qel::cli

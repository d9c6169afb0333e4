// This machine as other nodes and people see it: its label.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qel::platform::host {

// COMPUTERNAME trimmed when set and not blank, else the host name trimmed; none when
// both are blank.
std::optional<std::string> machine_label();

// The longest machine label a node joins a subnet under: every member's roster keeps it
// in this node's row, so a roster of some thousands of members stays well within the
// bound its readers take. A host name is at most 64 bytes on Linux.
inline constexpr std::size_t kMachineLabelMax = 255;

// The IPv4 addresses of the interfaces that are up and not loopback, in the system's
// order, each once.
std::vector<std::string> lan_ipv4_addresses();

}  // namespace qel::platform::host

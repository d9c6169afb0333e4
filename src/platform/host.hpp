// This machine as other nodes and people see it: its label.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::platform::host {

// COMPUTERNAME trimmed when set and not blank, else the host name trimmed; none when
// both are blank.
std::optional<std::string> machine_label();

// The IPv4 addresses of the interfaces that are up and not loopback, in the system's
// order, each once.
std::vector<std::string> lan_ipv4_addresses();

}  // namespace qel::platform::host

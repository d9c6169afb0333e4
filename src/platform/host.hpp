// This machine as other nodes and people see it: its label.
#pragma once

#include <optional>
#include <string>

namespace qel::platform::host {

// COMPUTERNAME trimmed when set and not blank, else the host name trimmed; none when
// both are blank.
std::optional<std::string> machine_label();

}  // namespace qel::platform::host

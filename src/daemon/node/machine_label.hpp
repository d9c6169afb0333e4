// The label this machine goes by in served URLs and node displays.
#pragma once

#include <optional>
#include <string>

namespace qel::daemon {

// This machine's label: COMPUTERNAME trimmed when set and not empty, else the host
// name trimmed; none when both are empty.
std::optional<std::string> machine_label_from_env();

}  // namespace qel::daemon

// The machine id: one text for every state home on this machine, whatever node key
// each holds, derived from the system's machine id file with a state-home fallback;
// and the machine label that names this node to people.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::identity {

// sha256_hex("qel-machine-id:" + value).
std::string machine_id_from_value(std::string_view value);

// From /etc/machine-id, else /var/lib/dbus/machine-id, else identity/machine-id
// (written once with a fresh value when missing or blank); none when that write fails.
// Read afresh on every call.
std::optional<std::string> machine_id();
// The same over other system files, in order.
std::optional<std::string> machine_id_from(const std::vector<std::filesystem::path>& system_files);

// COMPUTERNAME trimmed (on this platform the host name stands in when it is unset).
std::optional<std::string> machine_label_from_env();
// The explicit label trimmed when given and not blank, else machine_label_from_env.
std::optional<std::string> machine_label(std::optional<std::string_view> explicit_label);

}  // namespace qel::store::identity

// The at-logon task that starts the daemon when the user logs in: here a systemd user
// unit that the installer may place and enable. This program never writes it; it only
// reports it on node status's managed-by line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::client::logon_task {

inline constexpr std::string_view kTaskName = "qel-core daemon";
inline constexpr std::string_view kUnitFile = "qel-core-daemon.service";

// $XDG_CONFIG_HOME/systemd/user (an absolute XDG_CONFIG_HOME only), else
// $HOME/.config/systemd/user; none without either.
std::optional<std::filesystem::path> unit_dir();

// None when the unit is absent or not enabled (no link in any *.wants directory);
// otherwise the registered line, and a warning line when its ExecStart is a legacy
// foreground start.
std::optional<std::string> status();
std::optional<std::string> status_in(const std::filesystem::path& dir);

// A bare `daemon run` (any letter case) without `--detached` or `daemon start`.
bool is_stale_action(std::string_view action);

}  // namespace qel::client::logon_task

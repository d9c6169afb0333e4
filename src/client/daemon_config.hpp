// daemon.json: the node's daemon settings with every default applied, the silent
// loader that every process uses, the writer, and the startup-list edits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/files/daemon_config.hpp"

namespace qel::client {

using wire::StartupEndpoint;

// Whole milliseconds, unsigned like the file's values.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// The relays of the node's network endpoint: the connectivity layer's default set,
// or none.
enum class RelaySetting : std::uint8_t { Default, Disabled };

struct DaemonConfig {
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::vector<std::string> detached_subnets;
  std::vector<StartupEndpoint> startup_endpoints;
  std::optional<std::string> resources_blurb;
  Millis pulse_period{5000};
  Millis crash_grace{2000};
  Millis registry_pump_period{30000};
  Millis registry_evict_after{300000};
  Millis notif_pump_period{15000};
  Millis sync_pull_period{60000};
  Millis update_check_period{3600000};
  std::uint64_t protection_window_ms = 2000;
  std::uint64_t worker_reap_ttl_secs = 86400;
  std::optional<std::uint16_t> docs_port;
  std::optional<std::uint16_t> lan_bootstrap_port;
  bool full_auto_update = false;
  RelaySetting relay = RelaySetting::Default;
  bool peer_pump = true;

  bool operator==(const DaemonConfig&) const = default;
};

namespace daemon_config {

// The token written for the default relays.
inline constexpr std::string_view default_relay_token = "n0";

// The state home joined with "daemon.json".
std::filesystem::path path();

// The settings of a read file record, defaults filled in.
DaemonConfig from_file(const wire::DaemonConfigFile& f);
// The file record of the settings: durations as whole milliseconds, the relay as
// "disabled" or "n0", both lists always present.
wire::DaemonConfigFile to_file(const DaemonConfig& c);

// The file record of a text; an object none of whose members is a setting does not
// read (it is some other file, not an empty configuration).
qel::Result<wire::DaemonConfigFile, proto::json::Error> read_file(std::string_view text);
// What is wrong with the daemon.json at `p`, the path first; none when it is absent or
// reads and parses. Such a file is served as the defaults, so the daemon logs why and
// `qel node status` shows it.
std::optional<std::string> config_fault_at(const std::filesystem::path& p);
std::optional<std::string> config_fault();
// A text that does not read gives the defaults; nothing is reported.
DaemonConfig parse(std::string_view text);
// Reads path(); a missing, unreadable, non-UTF-8 or unparsable file gives the defaults.
DaemonConfig load();
DaemonConfig load_at(const std::filesystem::path& p);

// Writes the settings as two-space indented JSON through a temporary sibling and a
// rename, so that a crash mid-write leaves the old file whole.
qel::Result<void, platform::IoError> save(const DaemonConfig& c, const std::filesystem::path& p);

// For commands that change the file: the settings, defaults when the file is absent.
// A file that exists but cannot be read or does not parse is refused (InvalidData,
// naming the reason), so that an edit never replaces the operator's text with
// defaults.
qel::Result<DaemonConfig, platform::IoError> load_for_edit(const std::filesystem::path& p);

// Replaces the first entry with the same id in place (true) or appends (false), then
// saves to path().
qel::Result<bool, platform::IoError> upsert_startup_endpoint(const StartupEndpoint& e);
// Drops every entry with that id; true when the list became shorter. Saves even when
// nothing was removed.
qel::Result<bool, platform::IoError> remove_startup_endpoint(std::string_view id);
// The same two on an explicit path.
qel::Result<bool, platform::IoError> upsert_startup_endpoint_at(const std::filesystem::path& p,
                                                                  const StartupEndpoint& e);
qel::Result<bool, platform::IoError> remove_startup_endpoint_at(const std::filesystem::path& p,
                                                                  std::string_view id);

}  // namespace daemon_config
}  // namespace qel::client

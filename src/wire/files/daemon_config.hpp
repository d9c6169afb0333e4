// The record of daemon.json as it is read and written: every key optional, null read
// as absent, unknown keys skipped, a key given twice refused. The settings with their
// defaults applied are the daemon's (daemon/daemon_config.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// An endpoint the daemon starts when it boots.
struct StartupEndpoint {
  std::string id;
  std::string adapter;
  std::optional<std::string> cwd;

  static const proto::json::RecordDef<StartupEndpoint>& json_def();
  bool operator==(const StartupEndpoint&) const = default;
};

// Fields in declaration order, which is the writer's key order and the order of the
// array form.
struct DaemonConfigFile {
  std::optional<std::uint64_t> pulse_period_ms;
  std::optional<std::uint64_t> protection_window_ms;
  std::optional<std::uint64_t> crash_grace_ms;
  std::optional<bool> full_auto_update;
  std::optional<std::string> relay;
  std::optional<bool> peer_pump;
  std::optional<std::uint64_t> registry_pump_period_ms;
  std::optional<std::uint64_t> registry_evict_after_ms;
  std::optional<std::uint64_t> notif_pump_period_ms;
  std::optional<std::uint64_t> sync_pull_period_ms;
  std::optional<std::uint64_t> update_check_period_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::optional<std::vector<std::string>> detached_subnets;
  std::optional<std::uint64_t> worker_reap_ttl_secs;
  std::optional<std::vector<StartupEndpoint>> startup_endpoints;
  std::optional<std::uint16_t> docs_port;
  std::optional<std::uint16_t> lan_bootstrap_port;

  static const proto::json::RecordDef<DaemonConfigFile>& json_def();
  bool operator==(const DaemonConfigFile&) const = default;
};

// The key's field index 0..17 (exact, case-sensitive); none: the key is skipped.
std::optional<std::size_t> daemon_config_field_for_key(std::string_view key);

// The whole text of daemon.json: one object (or array) and only white space after it.
qel::Result<DaemonConfigFile, proto::json::Error> read_daemon_config_file(std::string_view text);
// Two-space indented, one key per line, absent fields left out, no line end at the end.
std::string write_daemon_config_file(const DaemonConfigFile& f);

}  // namespace qel::wire

#include "client/daemon_config.hpp"

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_file.hpp"
#include "store/util/util.hpp"

namespace qel::client::daemon_config {

namespace {

Millis ms_or(const std::optional<std::uint64_t>& v, std::uint64_t def) { return Millis(v.value_or(def)); }

}  // namespace

std::filesystem::path path() { return store::perch::home_dir() / "daemon.json"; }

DaemonConfig from_file(const wire::DaemonConfigFile& f) {
  DaemonConfig c;
  c.auto_suspend_after_ms = f.auto_suspend_after_ms;
  c.detached_subnets = f.detached_subnets.value_or(std::vector<std::string>{});
  c.startup_endpoints = f.startup_endpoints.value_or(std::vector<StartupEndpoint>{});
  c.resources_blurb = f.resources_blurb;
  c.pulse_period = ms_or(f.pulse_period_ms, 5000);
  c.crash_grace = ms_or(f.crash_grace_ms, 2000);
  c.registry_pump_period = ms_or(f.registry_pump_period_ms, 30000);
  c.registry_evict_after = ms_or(f.registry_evict_after_ms, 300000);
  c.notif_pump_period = ms_or(f.notif_pump_period_ms, 15000);
  c.sync_pull_period = ms_or(f.sync_pull_period_ms, 60000);
  c.update_check_period = ms_or(f.update_check_period_ms, 3600000);
  c.protection_window_ms = f.protection_window_ms.value_or(2000);
  c.worker_reap_ttl_secs = f.worker_reap_ttl_secs.value_or(86400);
  c.docs_port = f.docs_port;
  c.lan_bootstrap_port = f.lan_bootstrap_port;
  c.full_auto_update = f.full_auto_update.value_or(false);
  // Only the exact lower-case text turns relays off.
  c.relay = f.relay && *f.relay == "disabled" ? RelaySetting::Disabled : RelaySetting::Default;
  c.peer_pump = f.peer_pump.value_or(true);
  return c;
}

wire::DaemonConfigFile to_file(const DaemonConfig& c) {
  wire::DaemonConfigFile f;
  f.pulse_period_ms = c.pulse_period.count();
  f.protection_window_ms = c.protection_window_ms;
  f.crash_grace_ms = c.crash_grace.count();
  f.full_auto_update = c.full_auto_update;
  f.relay = std::string(c.relay == RelaySetting::Disabled ? "disabled" : default_relay_token);
  f.peer_pump = c.peer_pump;
  f.registry_pump_period_ms = c.registry_pump_period.count();
  f.registry_evict_after_ms = c.registry_evict_after.count();
  f.notif_pump_period_ms = c.notif_pump_period.count();
  f.sync_pull_period_ms = c.sync_pull_period.count();
  f.update_check_period_ms = c.update_check_period.count();
  f.auto_suspend_after_ms = c.auto_suspend_after_ms;
  f.resources_blurb = c.resources_blurb;
  f.detached_subnets = c.detached_subnets;
  f.worker_reap_ttl_secs = c.worker_reap_ttl_secs;
  f.startup_endpoints = c.startup_endpoints;
  f.docs_port = c.docs_port;
  f.lan_bootstrap_port = c.lan_bootstrap_port;
  return f;
}

qel::Result<wire::DaemonConfigFile, proto::json::Error> read_file(std::string_view text) {
  return store::read_store_record<wire::DaemonConfigFile>(text);
}

DaemonConfig parse(std::string_view text) {
  auto f = read_file(text);
  return f ? from_file(*f) : DaemonConfig{};
}

DaemonConfig load_at(const std::filesystem::path& p) {
  auto text = store::read_state(p);
  if (!text || !platform::fs::is_utf8(*text)) return DaemonConfig{};
  return parse(*text);
}

DaemonConfig load() { return load_at(path()); }

qel::Result<void, platform::IoError> save(const DaemonConfig& c, const std::filesystem::path& p) {
  return store::save_state(p, wire::write_daemon_config_file(to_file(c)), true);
}

qel::Result<DaemonConfig, platform::IoError> load_for_edit(const std::filesystem::path& p) {
  auto text = platform::fs::read_state_file(p);
  if (!text) {
    if (text.error().is(platform::IoKind::NotFound)) return DaemonConfig{};
    return std::unexpected(text.error());
  }
  if (!platform::fs::is_utf8(*text))
    return std::unexpected(platform::io_error(
        platform::IoKind::InvalidData,
        p.string() + " is not UTF-8 text; fix or remove it first — nothing was changed"));
  auto f = read_file(*text);
  if (!f)
    return std::unexpected(platform::io_error(
        platform::IoKind::InvalidData,
        p.string() + " does not parse (" + f.error().text() + "); fix or remove it first — nothing was changed"));
  return from_file(*f);
}

qel::Result<bool, platform::IoError> upsert_startup_endpoint_at(const std::filesystem::path& p,
                                                                  const StartupEndpoint& e) {
  auto c = load_for_edit(p);
  if (!c) return std::unexpected(c.error());
  bool replaced = false;
  for (auto& entry : c->startup_endpoints) {
    if (entry.id == e.id) {
      entry = e;
      replaced = true;
      break;
    }
  }
  if (!replaced) c->startup_endpoints.push_back(e);
  if (auto s = save(*c, p); !s) return std::unexpected(s.error());
  return replaced;
}

qel::Result<bool, platform::IoError> remove_startup_endpoint_at(const std::filesystem::path& p,
                                                                  std::string_view id) {
  auto c = load_for_edit(p);
  if (!c) return std::unexpected(c.error());
  auto before = c->startup_endpoints.size();
  std::erase_if(c->startup_endpoints, [&](const StartupEndpoint& s) { return s.id == id; });
  bool removed = c->startup_endpoints.size() < before;
  if (auto s = save(*c, p); !s) return std::unexpected(s.error());
  return removed;
}

qel::Result<bool, platform::IoError> upsert_startup_endpoint(const StartupEndpoint& e) {
  return upsert_startup_endpoint_at(path(), e);
}

qel::Result<bool, platform::IoError> remove_startup_endpoint(std::string_view id) {
  return remove_startup_endpoint_at(path(), id);
}

std::optional<std::string> config_fault_at(const std::filesystem::path& p) {
  auto text = platform::fs::read_state_file(p);
  if (!text) {
    if (text.error().is(platform::IoKind::NotFound)) return std::nullopt;
    if (platform::fs::is_too_large(text.error())) return text.error().text;
    return p.string() + " cannot be read: " + text.error().text;
  }
  if (!platform::fs::is_utf8(*text)) return p.string() + " is not UTF-8 text";
  auto parsed = read_file(*text);
  if (!parsed) return p.string() + " does not parse: " + parsed.error().text();
  return std::nullopt;
}

std::optional<std::string> config_fault() { return config_fault_at(path()); }

}  // namespace qel::client::daemon_config

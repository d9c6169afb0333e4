#include "wire/files/daemon_config.hpp"

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

const RecordDef<StartupEndpoint>& StartupEndpoint::json_def() {
  static const RecordDef<StartupEndpoint> d{
      "StartupEndpoint",
      {
          field("id", &StartupEndpoint::id),
          field("adapter", &StartupEndpoint::adapter),
          field("cwd", &StartupEndpoint::cwd, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

const RecordDef<DaemonConfigFile>& DaemonConfigFile::json_def() {
  using F = DaemonConfigFile;
  constexpr R o = R::OptionalDefaultNone;
  constexpr W s = W::SkipNone;
  static const RecordDef<F> d{"DaemonConfigFile",
                              {
                                  field("pulse_period_ms", &F::pulse_period_ms, o, s),
                                  field("protection_window_ms", &F::protection_window_ms, o, s),
                                  field("crash_grace_ms", &F::crash_grace_ms, o, s),
                                  field("full_auto_update", &F::full_auto_update, o, s),
                                  field("relay", &F::relay, o, s),
                                  field("peer_pump", &F::peer_pump, o, s),
                                  field("registry_pump_period_ms", &F::registry_pump_period_ms, o, s),
                                  field("registry_evict_after_ms", &F::registry_evict_after_ms, o, s),
                                  field("notif_pump_period_ms", &F::notif_pump_period_ms, o, s),
                                  field("sync_pull_period_ms", &F::sync_pull_period_ms, o, s),
                                  field("update_check_period_ms", &F::update_check_period_ms, o, s),
                                  field("auto_suspend_after_ms", &F::auto_suspend_after_ms, o, s),
                                  field("resources_blurb", &F::resources_blurb, o, s),
                                  field("detached_subnets", &F::detached_subnets, o, s),
                                  field("worker_reap_ttl_secs", &F::worker_reap_ttl_secs, o, s),
                                  field("startup_endpoints", &F::startup_endpoints, o, s),
                                  field("docs_port", &F::docs_port, o, s),
                                  field("lan_bootstrap_port", &F::lan_bootstrap_port, o, s),
                              }};
  return d;
}

std::optional<std::size_t> daemon_config_field_for_key(std::string_view key) {
  return codec::field_position(DaemonConfigFile::json_def(), key);
}

qel::Result<DaemonConfigFile, proto::json::Error> read_daemon_config_file(std::string_view text) {
  return proto::json::parse_record<DaemonConfigFile>(text);
}

std::string write_daemon_config_file(const DaemonConfigFile& f) { return proto::json::to_pretty_record(f); }

}  // namespace qel::wire

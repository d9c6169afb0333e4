#include "wire/files/daemon_records.hpp"

#include "platform/result.hpp"
#include "proto/json_codec.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

const RecordDef<PumpHealth>& PumpHealth::json_def() {
  static const RecordDef<PumpHealth> d{
      "PumpHealth",
      {
          field("peers_total", &PumpHealth::peers_total, R::Defaulted),
          field("live_peers", &PumpHealth::live_peers, R::Defaulted),
          field("connected", &PumpHealth::connected, R::Defaulted, W::SkipEmpty),
          field("last_dial_ok_ms", &PumpHealth::last_dial_ok_ms, R::OptionalDefaultNone, W::SkipNone),
          field("last_registry_admit_ms", &PumpHealth::last_registry_admit_ms, R::OptionalDefaultNone, W::SkipNone),
          field("all_fail_since_ms", &PumpHealth::all_fail_since_ms, R::OptionalDefaultNone, W::SkipNone),
          field("any_fail_since_ms", &PumpHealth::any_fail_since_ms, R::OptionalDefaultNone, W::SkipNone),
          field("failing", &PumpHealth::failing, R::Defaulted, W::SkipEmpty),
          field("targets", &PumpHealth::targets, R::Defaulted, W::SkipEmpty),
          field("node_offline", &PumpHealth::node_offline, R::Defaulted, W::SkipEmpty),
          field("node_offline_at_ms", &PumpHealth::node_offline_at_ms, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

std::optional<std::size_t> pump_health_field_index(std::string_view key) {
  const auto& fields = PumpHealth::json_def().fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key) return i;
  return std::nullopt;
}

qel::Result<PumpHealth, proto::json::Error> read_pump_health(std::string_view text) {
  return proto::json::parse_record<PumpHealth>(text);
}

std::string write_pump_health(const PumpHealth& h) { return proto::json::to_compact_record(h); }

}  // namespace qel::wire

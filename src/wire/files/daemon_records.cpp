#include "wire/files/daemon_records.hpp"

#include <algorithm>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

namespace {

// A set of texts kept as a vector: read in byte order with repeats merged, so that
// lookups by binary search hold whatever order the file had.
struct TextSet {
  static constexpr std::string_view expected = "a sequence";
  static proto::json::Result<std::vector<std::string>> read(const proto::json::Node& n) {
    auto v = proto::json::Codec<std::vector<std::string>>::read(n);
    if (!v) return v;
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
    return v;
  }
  // Written as the set it is: ascending, each once, whatever order the writer kept.
  static proto::json::ordered_json write(const std::vector<std::string>& v) {
    std::vector<std::string> sorted(v);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return proto::json::Codec<std::vector<std::string>>::write(sorted);
  }
};

}  // namespace

const RecordDef<PumpHealth>& PumpHealth::json_def() {
  static const RecordDef<PumpHealth> d{
      "PumpHealth",
      {
          field("peers_total", &PumpHealth::peers_total, R::Defaulted),
          field("live_peers", &PumpHealth::live_peers, R::Defaulted),
          codec::field_as<TextSet>("connected", &PumpHealth::connected, R::Defaulted, W::SkipEmpty),
          field("last_dial_ok_ms", &PumpHealth::last_dial_ok_ms, R::OptionalDefaultNone, W::SkipNone),
          field("last_registry_admit_ms", &PumpHealth::last_registry_admit_ms, R::OptionalDefaultNone, W::SkipNone),
          field("all_fail_since_ms", &PumpHealth::all_fail_since_ms, R::OptionalDefaultNone, W::SkipNone),
          field("any_fail_since_ms", &PumpHealth::any_fail_since_ms, R::OptionalDefaultNone, W::SkipNone),
          field("failing", &PumpHealth::failing, R::Defaulted, W::SkipEmpty),
          codec::field_as<TextSet>("targets", &PumpHealth::targets, R::Defaulted, W::SkipEmpty),
          codec::field_as<TextSet>("node_offline", &PumpHealth::node_offline, R::Defaulted, W::SkipEmpty),
          field("node_offline_at_ms", &PumpHealth::node_offline_at_ms, R::OptionalDefaultNone, W::SkipNone),
          field("slow", &PumpHealth::slow, R::Defaulted, W::SkipEmpty),
      }};
  return d;
}

std::optional<std::size_t> pump_health_field_index(std::string_view key) {
  return codec::field_position(PumpHealth::json_def(), key);
}

qel::Result<PumpHealth, proto::json::Error> read_pump_health(std::string_view text) {
  return proto::json::parse_record<PumpHealth>(text);
}

std::string write_pump_health(const PumpHealth& h) { return proto::json::to_compact_record(h); }

}  // namespace qel::wire

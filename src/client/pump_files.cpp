#include "client/pump_files.hpp"

#include <algorithm>
#include <charconv>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::client::pump {

namespace fs = platform::fs;

std::filesystem::path heartbeat_path() { return store::perch::identity_dir() / "pump-heartbeat.json"; }
std::filesystem::path health_path() { return store::perch::identity_dir() / "pump-health.json"; }

std::optional<std::uint64_t> parse_heartbeat(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return std::nullopt;
  // JSON integers carry no leading zeros.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_heartbeat() {
  auto text = fs::read_state_file(heartbeat_path());
  if (!text) return std::nullopt;
  return parse_heartbeat(*text);
}

std::optional<PumpHealth> parse_health(const std::filesystem::path& path) {
  auto text = fs::read_state_file(path);
  if (!text) return std::nullopt;
  auto h = wire::read_pump_health(*text);
  if (!h) return std::nullopt;
  return *h;
}

std::optional<PumpHealth> read_health() {
  if (!fs::exists_no_follow(health_path())) return std::nullopt;
  return parse_health(health_path());
}

PumpHealth load_health(const std::filesystem::path& path) { return parse_health(path).value_or(PumpHealth{}); }

qel::Result<void, platform::IoError> write_health(const std::filesystem::path& path, const PumpHealth& h) {
  auto text = wire::write_pump_health(h);
  // The same record already there: a rewrite would only wake the directory's watchers.
  if (auto held = fs::read_state_file(path); held && *held == text) return {};
  (void)fs::create_dirs(path.parent_path());
  return store::save_state(path, text, false);
}

std::string_view verdict_name(ReachabilityVerdict v) {
  switch (v) {
    case ReachabilityVerdict::Idle: return "idle";
    case ReachabilityVerdict::Healthy: return "healthy";
    case ReachabilityVerdict::Connecting: return "connecting";
    case ReachabilityVerdict::Degraded: return "degraded";
    case ReachabilityVerdict::DegradedPartial: return "degraded-partial";
    case ReachabilityVerdict::PeersAbsent: return "peers-absent";
  }
  return "idle";
}

PeerReachability peer_reachability(const PumpHealth& h) {
  auto with_detail = [&](ReachabilityVerdict v, std::optional<std::uint64_t> since) {
    PeerReachability r;
    r.verdict = v;
    r.failing_count = h.failing.size();
    r.targets_count = h.targets.size();
    r.failing = h.failing;
    r.since_ms = since;
    return r;
  };
  auto healthy_or_partial = [&] {
    if (h.failing.empty()) return PeerReachability{ReachabilityVerdict::Healthy};
    return with_detail(ReachabilityVerdict::DegradedPartial, h.any_fail_since_ms);
  };
  if (h.targets.empty()) return PeerReachability{ReachabilityVerdict::Idle};
  if (h.live_peers == 0 && !h.all_fail_since_ms) return PeerReachability{ReachabilityVerdict::Connecting};
  if (h.live_peers > 0 && h.failing.empty() && !h.all_fail_since_ms) return healthy_or_partial();
  if (!h.failing.empty() && h.node_offline_at_ms && h.last_registry_admit_ms) {
    std::uint64_t gap =
        *h.node_offline_at_ms > *h.last_registry_admit_ms ? *h.node_offline_at_ms - *h.last_registry_admit_ms : 0;
    bool all_offline = std::all_of(h.failing.begin(), h.failing.end(), [&](const auto& kv) {
      return std::find(h.node_offline.begin(), h.node_offline.end(), kv.first) != h.node_offline.end();
    });
    if (gap <= 300000 && all_offline) return with_detail(ReachabilityVerdict::PeersAbsent, h.any_fail_since_ms);
  }
  if (h.all_fail_since_ms) return with_detail(ReachabilityVerdict::Degraded, h.all_fail_since_ms);
  if (h.live_peers == 0) return PeerReachability{ReachabilityVerdict::Connecting};
  return healthy_or_partial();
}

bool connection_stands(std::string_view stage) { return stage == kStalledStage || stage == kDroppedStage; }

std::vector<std::string> lagging_peer_lines(const PumpHealth& h, std::uint64_t now_ms,
                                            const std::function<std::string(const std::string&)>& name_of) {
  std::vector<std::string> out;
  const auto name = [&](const std::string& id) { return name_of ? name_of(id) : id.substr(0, 12); };
  for (const auto& [peer, since] : h.slow)
    out.push_back("peer pump: slow to " + name(peer) + " — what it is sent has been on its way for " +
                  std::to_string(now_ms > since ? (now_ms - since) / 1000 : 0) +
                  "s; it takes it slowly, and the other peers go on");
  for (const auto& [peer, reason] : h.failing)
    if (reason == kStalledStage)
      out.push_back("peer pump: " + name(peer) +
                    " stalled — it took nothing of what it was sent for the write bound, so what it was being "
                    "sent was cut and goes again after its back-off; its connection stands, and the other peers "
                    "go on");
    else if (reason == kDroppedStage)
      out.push_back("peer pump: what it sends " + name(peer) + " is dropped again and again — the last " +
                    std::to_string(kDroppedAfter) +
                    " pages failed one after another (a reply that did not come within its budget, or a page that "
                    "could not go); each goes again after its back-off; its connection stands, and the other peers "
                    "go on");
  return out;
}

}  // namespace qel::client::pump

/*
 * Keeps a caller-owned PumpHealth consistent as connections, failures and targets change. Lists
 * pass through sorted_set, because membership in the targets is a binary search. Target changes
 * and failures end in refresh, which derives the live count and the two start times from the
 * lists, so the lists must be updated before it runs.
 */
#include "net/pump/health.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qel::net::pump {

namespace {

std::vector<std::string> sorted_set(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool is_target(const PumpHealth& h, const std::string& node) {
  return std::binary_search(h.targets.begin(), h.targets.end(), node);
}

// Connected nodes that are not targets stay listed but are not counted: targets a, b with
// connected b, c give 1.
void recount(PumpHealth& h) {
  std::uint64_t n = 0;
  for (const auto& c : h.connected)
    if (is_target(h, c)) ++n;
  h.live_peers = n;
}

}  // namespace

void set_connected(PumpHealth& h, std::span<const std::string> peers) {
  set_connected_list(h, std::vector<std::string>(peers.begin(), peers.end()));
}

void set_connected_list(PumpHealth& h, std::vector<std::string>&& peers) {
  h.connected = sorted_set(std::move(peers));
  recount(h);
}

bool note_failure(PumpHealth& h, const std::string& node, const std::string& reason,
                  std::span<const std::string> peers, std::uint64_t now_ms) {
  set_connected(h, peers);
  auto it = h.failing.find(node);
  // Must be decided before the next line overwrites the old reason.
  const bool news = it == h.failing.end() || it->second != reason;
  h.failing[node] = reason;
  refresh(h, now_ms);
  return news;
}

void set_targets(PumpHealth& h, std::span<const std::string> targets, std::uint64_t now_ms) {
  h.targets = sorted_set(std::vector<std::string>(targets.begin(), targets.end()));
  h.peers_total = h.targets.size();
  // Both prunes look nodes up in the new targets, so the list must already be replaced and sorted
  // here.
  std::erase_if(h.failing, [&](const auto& kv) { return !is_target(h, kv.first); });
  std::erase_if(h.node_offline, [&](const std::string& n) { return !is_target(h, n); });
  refresh(h, now_ms);
}

void set_node_offline(PumpHealth& h, std::span<const std::string> nodes, std::uint64_t now_ms) {
  std::vector<std::string> kept;
  for (const auto& n : nodes)
    if (is_target(h, n)) kept.push_back(n);
  h.node_offline = sorted_set(std::move(kept));
  h.node_offline_at_ms = now_ms;
}

void refresh(PumpHealth& h, std::uint64_t now_ms) {
  recount(h);
  std::size_t failing_targets = 0;
  // Walks the targets, so a failure recorded for any other node moves neither time.
  for (const auto& t : h.targets)
    if (h.failing.contains(t)) ++failing_targets;
  // One live target is enough to make this false, even if every target has a failure entry; the
  // any-failure time still runs then.
  const bool all_fail =
      h.live_peers == 0 && !h.targets.empty() && failing_targets == h.targets.size();
  if (!all_fail) {
    h.all_fail_since_ms.reset();
  } else if (!h.all_fail_since_ms) {
    h.all_fail_since_ms = now_ms;
  }
  if (failing_targets == 0) {
    h.any_fail_since_ms.reset();
  } else if (!h.any_fail_since_ms) {
    h.any_fail_since_ms = now_ms;
  }
}

std::string dominant_failure(const PumpHealth& h) {
  std::map<std::string, std::size_t> counts;
  for (const auto& [node, reason] : h.failing) ++counts[reason];
  std::string best = "unknown";
  std::size_t best_count = 0;
  // Reasons come in ascending order and >= lets a later tie win: "refused" 2, "timeout" 2 gives
  // "timeout".
  for (const auto& [reason, n] : counts)
    if (n >= best_count) {
      best = reason;
      best_count = n;
    }
  return best;
}

}  // namespace qel::net::pump

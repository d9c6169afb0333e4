// The scenario and its report: the joins, the storm of first connections, the late
// joiners one a tick, three steady ticks measured, then the last joiner killed and
// brought back; a line for each tick and each figure.
#include <malloc.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "subnet.hpp"

namespace qel::bench::many_nodes {

namespace {

std::size_t heap_bytes() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

std::string ticks(int t) { return t < 0 ? "no" : std::to_string(t); }

}  // namespace

int Sim::run() {
  const double w0 = wall_seconds();
  const std::size_t heap0 = heap_bytes();
  build();
  std::printf("nodes %zu (%zu joining later), %s, %s, %s\n", o_.nodes, late_,
              mesh_.sampled() ? ("observers " + std::to_string(observers_.size())).c_str() : "every node whole",
              o_.before ? "code paths before the mends" : "current code paths",
              o_.before       ? "the whole roster offered both ways"
              : o_.untailored ? "a dialer answered with the newest rows"
                              : "a dialer answered with what it did not show");
  std::printf("joins: the last joiner was handed %zu of node 0's %zu rows (%.1f s)\n", last_handed_,
              o_.nodes - late_ - 1, wall_seconds() - w0);

  // Every node but the late ones joined node 0 one at a time: only node 0 knows them all.
  int tick = 0;
  double cpu_sum = 0;
  const double w1 = wall_seconds();
  auto settle = [&](int budget) {
    int roster_at = -1, presence_at = -1;
    for (int i = 1; i <= budget && (roster_at < 0 || presence_at < 0); ++i) {
      const auto r = tick_line(tick++, cpu_sum);
      if (r.first == 0 && roster_at < 0) roster_at = i;
      if (r.second == 0 && presence_at < 0) presence_at = i;
    }
    return std::make_pair(roster_at, presence_at);
  };
  const auto storm = settle(o_.max_ticks);
  std::printf("roster: every node lists every member after %s tick(s); endpoints: every whole node lists every "
              "node's after %s tick(s) (%.1f s, %.1f s of CPU)\n",
              ticks(storm.first).c_str(), ticks(storm.second).c_str(), wall_seconds() - w1, cpu_sum);
  bool converged = storm.first >= 0 && storm.second >= 0;

  // Then the others, one a tick, into the subnet as it stands.
  if (late_ > 0) {
    const double w2 = wall_seconds();
    std::size_t handed = 0;
    for (std::size_t k = o_.nodes - late_; k < o_.nodes; ++k) {
      clock_.set(start_ms_ + static_cast<std::uint64_t>(tick) * kPeriodMs);
      handed = join(k);
      if (k + 1 < o_.nodes) (void)tick_line(tick++, cpu_sum);
    }
    // Counted from the tick of the last join.
    const auto after = settle(o_.max_ticks);
    std::printf("late joiners (the last handed %zu rows): every node lists every member %s tick(s) from the "
                "last join on, every whole node every endpoint after %s (%.1f s)\n",
                handed, ticks(after.first).c_str(), ticks(after.second).c_str(), wall_seconds() - w2);
    converged = converged && after.first >= 0 && after.second >= 0;
  }
  if (o_.verify) std::printf("stand-in offers checked against fit_roster: %" PRIu64 "\n", mesh_.verified());
  const std::size_t heap1 = heap_bytes();

  // Steady state: three ticks.
  const auto before = totals();
  const auto t0 = cpu_seconds();
  constexpr int kSteady = 3;
  for (int i = 0; i < kSteady; ++i) step(tick++);
  const double cpu_all = cpu_seconds() - t0;
  const auto after = totals();
  const double per = static_cast<double>(observers_.size()) * kSteady;
  std::printf("per whole node per tick: %.1f streams, %.0f bytes sent, %.1f dials, %.0f bytes written to registry "
              "files, %.2f ms CPU (the whole subnet's tick: %.2f s)\n",
              static_cast<double>(after.streams - before.streams) / per,
              static_cast<double>(after.stream_bytes - before.stream_bytes) / per,
              static_cast<double>(after.dials - before.dials) / per,
              static_cast<double>(after.file_bytes - before.file_bytes) / per,
              (after.cpu - before.cpu) * 1000.0 / per, cpu_all / kSteady);
  std::printf("roster exchange bytes per whole node, all connects so far: %.0f\n",
              static_cast<double>(after.roster_bytes) / static_cast<double>(observers_.size()));
  // Less the stand-ins' rosters and the connection tables: a bound from above when
  // stand-ins ran, as their registries are in it.
  std::size_t held = mesh_.bytes();
  for (const auto& n : mesh_.nodes)
    if (n->compact) held += n->compact->bytes();
  const std::size_t grown = heap1 > heap0 + held ? heap1 - heap0 - held : 0;
  std::printf("memory per whole node: %.2f MB%s\n",
              static_cast<double>(grown) / 1e6 / static_cast<double>(observers_.size()),
              mesh_.sampled() ? " (a bound: the stand-ins' registries are in it)" : "");

  if (!o_.kill) {
    std::printf("total %.1f s\n", wall_seconds() - w0);
    return o_.check && !converged ? 1 : 0;
  }
  // A node killed: the last to join, a stand-in in a sampled run.
  const std::size_t victim = mesh_.nodes.size() - 1;
  mesh_.kill(*mesh_.nodes[victim]);
  int gone_conn = -1, gone_rows = -1;
  // Until both happened: a figure not waited for would read as "no".
  for (int i = 1; i <= 20 && (gone_rows < 0 || gone_conn < 0); ++i) {
    step(tick++);
    if (gone_conn < 0 && nobody_connected_to(victim)) gone_conn = i;
    if (gone_rows < 0 && nobody_lists(victim)) gone_rows = i;
  }
  std::printf("node killed: no node's pump holds a connection to it after %s tick(s) (the transport's idle timeout "
              "of %" PRIu64 " s closes them), no whole node lists its endpoint after %s tick(s)\n",
              ticks(gone_conn).c_str(), kIdleMs / 1000, ticks(gone_rows).c_str());
  // Its brain and daemon start again: no connections, no back-off, roster and registry as they were.
  Node& v = *mesh_.nodes[victim];
  v.alive = true;
  v.round = PeerRound{};
  v.backoff.clear();
  int back = -1;
  for (int i = 1; i <= 20; ++i) {
    step(tick++);
    if (presence_missing() == 0 && roster_state().most == 0) {
      back = i;
      break;
    }
  }
  std::printf("node back: every whole node lists it again after %s tick(s)\n", ticks(back).c_str());
  std::printf("total %.1f s\n", wall_seconds() - w0);
  if (o_.check && (!converged || back < 0 || gone_rows < 0 || gone_conn < 0)) return 1;
  return 0;
}

std::pair<std::size_t, std::size_t> Sim::tick_line(int tick, double& cpu_sum) {
  const auto t0 = cpu_seconds();
  const double tw = wall_seconds();
  const auto conns0 = mesh_.new_conns;
  step(tick);
  cpu_sum += cpu_seconds() - t0;
  const auto r = roster_state();
  const auto p = presence_missing();
  std::printf("tick %d: roster rows missing at most %zu (%zu nodes short), endpoints missing at most %zu, "
              "%" PRIu64 " new connections, %.1f s\n",
              tick + 1, r.most, r.short_nodes, p, mesh_.new_conns - conns0, wall_seconds() - tw);
  return {r.most, p};
}

}  // namespace qel::bench::many_nodes

/*
 * Drives a simulated subnet through time: it creates the nodes, joins them through node 0, then
 * advances their pump cycles tick by tick on one virtual clock. build has to run before step,
 * since it fills the node table, the visiting orders and the start time that ticks count from.
 * Within a tick the nodes run one after another, so what one sends can reach a node whose turn is
 * still to come. The remaining queries only read node state between ticks and tell run whether the
 * subnet has converged.
 */
#include "subnet.hpp"

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

namespace qel::bench::many_nodes {

// Meant to run once per node: each call raises members_, nothing lowers it, and roster_state
// measures every roster against it. A killed node that comes back has alive set directly, so it is
// not counted twice.
std::size_t Sim::join(std::size_t i) {
  Node& n = *mesh_.nodes[i];
  n.alive = n.joined = true;
  ++members_;
  return mesh_.join(*mesh_.nodes[0], n, clock_.wall_secs());
}

void Sim::build() {
  observers_.clear();
  const bool sampled = mesh_.sampled();
  // The last few join one a tick once the rest have met; the one before the last
  // is a whole node in a sampled run.
  late_ = std::min(o_.late, o_.nodes - 2);
  std::set<std::size_t> obs;
  // With 1000 nodes, 2 of them late, and 5 observers, the stride is 998 / 4 = 249: nodes 0, 249,
  // 498 and 747 are whole, and 998 is added below. With a single observer the loop body, and so
  // its division, never runs.
  if (sampled) {
    // Spread over the join order: early, middle and late joiners.
    for (std::size_t k = 0; k + 1 < o_.observers; ++k) obs.insert(k * ((o_.nodes - late_) / (o_.observers - 1)));
    obs.insert(o_.nodes - 2);
  }
  for (std::size_t i = 0; i < o_.nodes; ++i) {
    auto n = std::make_unique<Node>();
    n->idx = i;
    n->id = node_id(i);
    n->alive = false;
    n->whole = !sampled || obs.count(i);
    if (!n->whole) n->compact = std::make_unique<Compact>(o_.nodes, static_cast<std::uint32_t>(i), mesh_.costs());
    n->subnets.subnets.push_back(qel::store::SubnetRecord{kSubnet, std::string(40, '0'), 1, {}, {}, {}, {}, {}, "1", false});
    // The seams keep this pointer after n is moved into mesh_.nodes. It stays valid because the
    // move hands over the unique_ptr, not the Node on the heap.
    Node* raw = n.get();
    RegistryHost::Seams seams;
    seams.now_ms = [this] { return clock_.wall_ms(); };
    seams.next_stamp = [raw]() -> std::optional<std::uint64_t> { return ++raw->epoch; };
    // Nothing reaches a disk: the write only adds its size to the node's counter.
    seams.write = [raw](const std::filesystem::path&, std::string_view bytes) { raw->c.file_bytes += bytes.size(); };
    n->host = RegistryHost::detached(n->id, "host-" + std::to_string(i), "m-" + std::to_string(i), std::move(seams));
    if (!o_.before) n->host->set_flush_gap(std::chrono::seconds(1));
    mesh_.by_id[n->id] = i;
    if (n->whole) observers_.push_back(i);
    mesh_.nodes.push_back(std::move(n));
  }
  // A pump dials its targets in the order of their ids.
  by_hex_.resize(o_.nodes);
  std::iota(by_hex_.begin(), by_hex_.end(), std::uint32_t{0});
  std::sort(by_hex_.begin(), by_hex_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return mesh_.nodes[a]->id < mesh_.nodes[b]->id; });
  // Each pump keeps the period from its own start: the nodes' cycles come in an order
  // that owes nothing to the joins', the same in every tick.
  phase_.resize(o_.nodes);
  std::iota(phase_.begin(), phase_.end(), std::size_t{0});
  std::mt19937_64 rng(o_.seed);
  std::shuffle(phase_.begin(), phase_.end(), rng);
  // The joins, one a second through node 0.
  Node& sponsor = *mesh_.nodes[0];
  sponsor.alive = sponsor.joined = true;
  members_ = 1;
  // With 10 nodes and 2 late, this joins 1 to 7 and leaves 8 and 9 to run.
  for (std::size_t i = 1; i + late_ < o_.nodes; ++i) {
    clock_.set(i * kJoinGapMs);
    last_handed_ = join(i);
  }
  // Later than any join above, so the first tick does not turn the clock back.
  start_ms_ = o_.nodes * kJoinGapMs;
}

void Sim::step(int tick) {
  mesh_.tick_ = tick;
  clock_.set(start_ms_ + static_cast<std::uint64_t>(tick) * kPeriodMs);
  // Needs the clock already set, and comes before any node's cycle so that this tick's pumps work
  // with the closings.
  mesh_.time_out();
  for (const std::size_t i : phase_) {
    Node& n = *mesh_.nodes[i];
    if (!n.alive) continue;
    const double t0 = cpu_seconds();
    const auto now = clock_.wall_ms();
    (void)n.host->evict_silent(kEvictMs, now);
    (void)n.host->evict_aged_offline(kEvictMs, now);
    RegistryHost::LocalEndpoint e;
    e.name = "e" + std::to_string(n.idx);
    e.status = qel::wire::InstanceStatus::Dormant;
    n.advert = n.host->advertise({e}, n.subnets.subnets, {}, std::nullopt, {});
    if (n.whole) {
      n.round.set_targets(qel::brain::pump::pump_targets(n.subnets, {}, n.roster, n.id));
      NodeRound r(mesh_, n);
      (void)n.round.run(r, clock_, r);
    } else {
      stand_in_round(n);
    }
    // A pass of the pump a moment later writes what the merges left waiting.
    n.host->flush_pending();
    n.c.cpu += cpu_seconds() - t0;
  }
  // The last node's pass of this tick comes a second later for everyone's waiting write.
  clock_.set(start_ms_ + static_cast<std::uint64_t>(tick) * kPeriodMs + 1000);
  // A node early in phase_ has flushed before later nodes push to it. The extra 1000 ms matches
  // the flush gap set in build.
  for (auto& np : mesh_.nodes)
    if (np->alive && np->whole) np->host->flush_pending();
}

void Sim::stand_in_round(Node& n) {
  // Marks where this cycle's targets end. A dial below can add members to the roster, and those
  // get places from start upwards, so they wait for the next tick.
  const std::uint32_t start = mesh_.next_seq;
  const auto dial_start = clock_.now();
  auto serve = [&](std::uint32_t i) {
    if (!mesh_.nodes[i]->whole) return;  // a stand-in reads no registry
    auto payload = qel::brain::pump::registry_payload(n.advert, kSubnet, [](std::string_view) { return true; });
    if (auto id = mesh_.conn_id(n.idx, i); id && !payload.empty()) (void)mesh_.send(n, *id, payload);
  };
  for (const std::uint32_t i : by_hex_) {
    if (i == n.idx || !n.compact->has(i) || n.compact->seq(i) >= start) continue;
    if (mesh_.sees(n.idx, i)) {
      serve(i);
      continue;
    }
    auto b = n.backoff.find(i);
    // A back-off that ends exactly now no longer holds the dial back.
    if (b != n.backoff.end() && b->second.next_at > dial_start) continue;
    if (mesh_.dial(n, *mesh_.nodes[i])) {
      mesh_.saw(n.idx, i, true);
      n.backoff.erase(i);
      serve(i);
    } else {
      // The stored delay feeds the next one, so repeated failures continue the sequence; a success
      // erases the entry and starts it afresh.
      auto d = qel::brain::pump::next_backoff(b == n.backoff.end() ? std::nullopt : std::optional(b->second.delay));
      n.backoff[i] = PeerRound::Backoff{dial_start + d, d};
    }
  }
}

Sim::RosterState Sim::roster_state() const {
  RosterState s;
  for (const auto& n : mesh_.nodes) {
    if (!n->alive) continue;
    std::size_t have = 0;
    if (n->whole) {
      for (const auto& m : n->roster.members) have += m.subnet == kSubnet;
    } else {
      have = n->compact->count();
    }
    // The clamp keeps the unsigned subtraction from wrapping: 11 rows against 10 members gives 0
    // missing.
    const std::size_t missing = members_ - std::min(have, members_);
    s.most = std::max(s.most, missing);
    s.short_nodes += missing > 0;
  }
  return s;
}

std::size_t Sim::presence_missing() const {
  std::size_t most = 0;
  for (auto o : observers_) {
    const Node& n = *mesh_.nodes[o];
    if (!n.alive) continue;
    auto snap = n.host->subnet_snapshot(kSubnet);
    std::size_t missing = 0;
    for (const auto& other : mesh_.nodes) {
      if (!other->alive) continue;
      // Without a snapshot every live node counts as missing, the observer itself included.
      if (!snap) {
        ++missing;
        continue;
      }
      auto rows = snap->by_id.find("e" + std::to_string(other->idx));
      missing += rows == snap->by_id.end() || rows->second.empty();
    }
    most = std::max(most, missing);
  }
  return most;
}

bool Sim::nobody_connected_to(std::size_t v) const {
  for (const auto& n : mesh_.nodes) {
    if (n->idx == v || !n->alive) continue;
    // Asks each node's own table, not the mesh's live connections, so a closing counts only once
    // the node has noticed it.
    if (n->whole ? n->round.connections().count(mesh_.nodes[v]->id) > 0 : mesh_.sees(n->idx, v)) return false;
  }
  return true;
}

bool Sim::nobody_lists(std::size_t v) const {
  for (auto o : observers_) {
    if (o == v) continue;
    auto snap = mesh_.nodes[o]->host->subnet_snapshot(kSubnet);
    // The id itself has to be gone: an entry with no rows still counts as listed here, though
    // presence_missing treats it as missing.
    if (snap && snap->by_id.count("e" + std::to_string(v))) return false;
  }
  return true;
}

// Running sums since the start, over whole nodes only; run subtracts two of these to get the cost
// of the steady ticks.
Counters Sim::totals() const {
  Counters t;
  for (auto o : observers_) {
    const auto& c = mesh_.nodes[o]->c;
    t.streams += c.streams;
    t.stream_bytes += c.stream_bytes;
    t.dials += c.dials;
    t.file_bytes += c.file_bytes;
    t.roster_bytes += c.roster_bytes;
    t.cpu += c.cpu;
  }
  return t;
}

}  // namespace qel::bench::many_nodes

// Many nodes of one subnet in one process: each node's roster, registry host, pump
// round and registry push are the brain's and daemon's own code, run over an in-memory
// mesh on a virtual clock. One tick is one registry period; every node runs one pump
// cycle per tick. Prints convergence in ticks, what a node sends per tick, what it
// writes to its registry files per tick, its memory and its CPU per tick.
//
//   many_nodes_sim [--nodes N] [--observers S] [--full N] [--before] [--max-ticks T] [--no-kill] [--check]
//
// Past --full (default 300) nodes the subnet is too big for one machine to hold
// every node's state (each holds every other's rows): then S observers (default 16)
// are whole nodes and the others stand-ins that keep only their own rows, push them to
// the observers and answer the observers' dials; the figures are the observers'.
// --before runs the code paths as they were before the scaling mends: a feed's
// membership view read per stream and walked per record, roster rows merged one at a
// time, the whole roster offered on connect, registry files written after every merge.
// --check exits 1 unless the subnet converged and came back after a node's kill.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/feeds/registry_host.hpp"
#include "brain/pump/peer_round.hpp"
#include "brain/pump/pump.hpp"
#include "net/seedproof/catchup.hpp"
#include "net/seedproof/exchange.hpp"
#include "store/home/peer_addrs.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace {

namespace pj = qel::proto::json;
using qel::brain::feeds::MembershipView;
using qel::brain::feeds::RegistryHost;
using qel::brain::pump::AddressStage;
using qel::brain::pump::PeerRound;
using qel::brain::pump::PumpClock;
using qel::brain::pump::Resolved;
using qel::brain::pump::RoundClock;
using qel::platform::IoError;
using qel::platform::IoKind;
using qel::wire::msg::NetPresenceEvent;

constexpr std::uint64_t kPeriodMs = 30000;  // the registry period's default
constexpr std::uint64_t kEvictMs = 300000;  // the eviction age's default
const std::string kSubnet = "lab";

struct Options {
  std::size_t nodes = 100;
  std::size_t observers = 16;
  std::size_t full = 300;
  bool before = false;
  int max_ticks = 40;
  bool check = false;
  bool kill = true;
};

class VirtualClock final : public PumpClock {
 public:
  RoundClock::time_point now() const override { return RoundClock::time_point(std::chrono::milliseconds(ms_)); }
  std::uint64_t wall_ms() const override { return kEpochMs + ms_; }
  void set(std::uint64_t ms) { ms_ = ms; }

 private:
  static constexpr std::uint64_t kEpochMs = 1800000000000;
  std::uint64_t ms_ = 0;
};

struct Counters {
  std::uint64_t streams = 0, stream_bytes = 0, dials = 0, file_bytes = 0, roster_bytes = 0;
  double cpu = 0;  // seconds: the node's own cycles and the merges of what it received
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Mesh;

struct Node {
  std::size_t idx = 0;
  std::string id;
  bool alive = true;
  bool whole = true;  // a stand-in keeps only its own rows
  qel::store::SubnetStore subnets;
  qel::store::RosterStore roster;
  std::uint64_t roster_version = 0;
  std::shared_ptr<MembershipView> view;  // the cached view, and its roster version
  std::uint64_t view_version = UINT64_MAX;
  int view_tick = -1;
  std::shared_ptr<RegistryHost> host;
  std::uint64_t epoch = 0;
  PeerRound round;
  std::deque<NetPresenceEvent> events;
  std::vector<qel::wire::RegistryFeedRecord> advert;
  std::set<std::size_t> known_observers;  // a stand-in's targets
  Counters c;
};

pj::JsonValue address_of(const std::string& id) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["addrs"] = nlohmann::ordered_json::array();
  return pj::JsonValue(std::move(j));
}

std::string node_id(std::size_t i) {
  // Distinct 64-character lower-case hexadecimal ids.
  char buf[65];
  const std::uint64_t x = UINT64_C(0x9E3779B97F4A7C15) * (i + 1);
  const std::uint64_t y = x ^ UINT64_C(0xA5A5A5A5A5A5A5A5), z = x * 3, w = i;
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64 "%016" PRIx64 "%016" PRIx64, x, y, z, w);
  return buf;
}

class Mesh {
 public:
  Mesh(const Options& o, VirtualClock& clock) : o_(o), clock_(clock) {}

  std::vector<std::unique_ptr<Node>> nodes;
  std::map<std::string, std::size_t> by_id;
  int tick_ = 0;

  bool is_observer(std::size_t i) const { return nodes[i]->whole; }
  bool sampled() const { return o_.nodes > o_.full; }

  // The roster exchange of a new connection, both ways, through the real frame codec.
  // A stand-in takes nothing from it, so nothing is offered to one.
  void exchange(Node& dialer, Node& acceptor) {
    std::vector<std::uint8_t> to_acceptor, to_dialer;
    if (acceptor.whole) to_acceptor = offer(dialer);
    if (dialer.whole) to_dialer = offer(acceptor);
    if (acceptor.whole) merge(acceptor, dialer, to_acceptor);
    if (dialer.whole) merge(dialer, acceptor, to_dialer);
  }

  std::optional<std::uint64_t> connection(std::size_t a, std::size_t b) const {
    auto it = conns_.find(key(a, b));
    if (it == conns_.end()) return std::nullopt;
    return it->second;
  }

  void dial(Node& from, const pj::JsonValue& addr) {
    ++from.c.dials;
    auto id = qel::store::json_id_field(addr);
    auto it = id ? by_id.find(*id) : by_id.end();
    NetPresenceEvent e;
    e.remote_id_hex = id.value_or("");
    if (it == by_id.end() || !nodes[it->second]->alive) {
      e.change = "dial-failed";
      e.reason = "stage=connect: timed out";
      from.events.push_back(e);
      return;
    }
    Node& to = *nodes[it->second];
    auto existing = connection(from.idx, to.idx);
    std::uint64_t conn = existing ? *existing : next_conn_++;
    if (!existing) {
      conns_[key(from.idx, to.idx)] = conn;
      ends_[conn] = {from.idx, to.idx};
      exchange(from, to);
      NetPresenceEvent in;
      in.change = "connected";
      in.conn_id = conn;
      in.remote_id_hex = from.id;
      to.events.push_back(in);
      if (!to.whole && from.whole) to.known_observers.insert(from.idx);
    }
    e.change = "connected";
    e.conn_id = conn;
    from.events.push_back(e);
  }

  qel::Result<void, IoError> send(Node& from, std::uint64_t conn, std::string_view payload) {
    auto it = ends_.find(conn);
    if (it == ends_.end()) return std::unexpected(qel::platform::io_error(IoKind::Other, "no such connection"));
    const std::size_t other = it->second.first == from.idx ? it->second.second : it->second.first;
    ++from.c.streams;
    from.c.stream_bytes += payload.size();
    Node& to = *nodes[other];
    if (!to.whole) return {};
    const double t0 = cpu_seconds();
    // The registry feed's own reading: lines, then one batch under the view.
    qel::wire::ndjson::LineDecoder<qel::wire::RegistryFeedRecord> lines(&qel::wire::RegistryFeedRecord::from_json_line);
    auto batch = lines.decode(payload);
    if (o_.before) {
      // As the feed did: the view read afresh for the stream, each record's member test
      // a walk of the roster.
      MembershipView v;
      for (const auto& s : to.subnets.subnets) v.subnets.push_back(s.name);
      v.roster = to.roster;
      (void)to.host->ingest_feed(from.id, batch, v);
    } else {
      // Read again once a tick at most: the brain reads it again after each change of
      // roster.json, which during a storm of new connections is once per connection.
      if (!to.view || (to.view_version != to.roster_version && to.view_tick != tick_)) {
        to.view_tick = tick_;
        to.view = std::make_shared<MembershipView>();
        for (const auto& s : to.subnets.subnets) to.view->subnets.push_back(s.name);
        to.view->roster = to.roster;
        to.view->index();
        to.view_version = to.roster_version;
      }
      (void)to.host->ingest_feed(from.id, batch, *to.view);
    }
    const double dt = cpu_seconds() - t0;
    from.c.cpu -= dt;
    to.c.cpu += dt;
    return {};
  }

  void kill(Node& n) {
    n.alive = false;
    for (auto it = ends_.begin(); it != ends_.end();) {
      auto [a, b] = it->second;
      if (a != n.idx && b != n.idx) {
        ++it;
        continue;
      }
      Node& other = *nodes[a == n.idx ? b : a];
      NetPresenceEvent e;
      e.change = "disconnected";
      e.conn_id = it->first;
      e.remote_id_hex = n.id;
      other.events.push_back(e);
      conns_.erase(key(a, b));
      it = ends_.erase(it);
    }
    n.events.clear();
  }

 private:
  static std::pair<std::size_t, std::size_t> key(std::size_t a, std::size_t b) { return {std::min(a, b), std::max(a, b)}; }

  std::vector<std::uint8_t> offer(Node& n) {
    // This node's own row first, as roster_offer records it.
    n.roster.record_member(kSubnet, n.id, "host-" + std::to_string(n.idx), "m-" + std::to_string(n.idx),
                           address_of(n.id), std::to_string(clock_.wall_ms() / 1000),
                           std::max<std::uint64_t>(1, n.roster.max_lease_epoch(n.id)));
    ++n.roster_version;
    auto view = n.roster.for_subnet(kSubnet);
    qel::net::RosterPayload p{std::move(view.members), std::move(view.tombstones)};
    if (!o_.before) p = qel::net::seedproofx::fit_roster(std::move(p), n.id, qel::net::seedproofx::kFrameLimit);
    return qel::net::seedproofx::encode_roster(p);
  }

  void merge(Node& to, Node& from, const std::vector<std::uint8_t>& frame) {
    from.c.roster_bytes += frame.size() + 4;
    // The reader refuses a frame above its limit whole.
    if (frame.empty() || frame.size() > qel::net::seedproofx::kFrameLimit) return;
    if (!to.whole) return;
    auto p = qel::net::seedproofx::decode_roster(frame);
    if (!p) return;
    if (o_.before) {
      for (const auto& m : p->members) (void)to.roster.upsert_member(m);
      for (const auto& t : p->tombstones) to.roster.tombstone(t.subnet, t.pubkey_hex, t.stamp);
    } else {
      to.roster.merge_rows(p->members, p->tombstones);
    }
    ++to.roster_version;
  }

  const Options& o_;
  VirtualClock& clock_;
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> conns_;
  std::map<std::uint64_t, std::pair<std::size_t, std::size_t>> ends_;
  std::uint64_t next_conn_ = 1;
};

// One node's transport and hooks for the pump's round.
class NodeRound final : public qel::brain::pump::PeerTransport, public qel::brain::pump::RoundHooks {
 public:
  NodeRound(Mesh& mesh, Node& n) : mesh_(mesh), n_(n) {}

  qel::Result<void, IoError> send_one_shot(std::uint64_t conn_id, std::string_view payload) override {
    return mesh_.send(n_, conn_id, payload);
  }
  qel::Result<void, IoError> dial_submit(const pj::JsonValue& addr) override {
    mesh_.dial(n_, addr);
    return {};
  }
  qel::Result<NetPresenceEvent, IoError> next_event(RoundClock::time_point) override {
    if (n_.events.empty()) return std::unexpected(qel::platform::io_error(IoKind::TimedOut, "timed out"));
    auto e = std::move(n_.events.front());
    n_.events.pop_front();
    return e;
  }

  qel::Result<void, IoError> serve_jobs(std::uint64_t conn_id, const std::string&, const std::string& subnet) override {
    auto payload = qel::brain::pump::registry_payload(n_.advert, subnet, [](std::string_view) { return true; });
    if (payload.empty()) return {};
    return send_one_shot(conn_id, payload);
  }
  Resolved resolve(const std::string& peer) override {
    if (const auto* m = n_.roster.find_member(kSubnet, peer); m && m->address)
      return {*m->address, AddressStage::Roster};
    return {address_of(peer), AddressStage::Discovery};
  }
  void no_route(const std::string&, AddressStage) override {}
  void dialing(const std::string&, AddressStage, const pj::JsonValue&) override {}
  void submit_failed(const std::string&, AddressStage, const IoError&) override {}
  void job_failed(const std::string&, const IoError&) override {}
  void connected(const NetPresenceEvent&) override {}
  void disconnected(const NetPresenceEvent&) override {}
  void dial_failed(const NetPresenceEvent&, std::string_view, bool) override {}

 private:
  Mesh& mesh_;
  Node& n_;
};

std::size_t heap_bytes() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

class Sim {
 public:
  explicit Sim(const Options& o) : o_(o), mesh_(o, clock_) {}

  int run() {
    const std::size_t heap0 = heap_bytes();
    build();
    std::printf("nodes %zu, %s, %s\n", o_.nodes,
                mesh_.sampled() ? ("observers " + std::to_string(observers_.size())).c_str() : "every node whole",
                o_.before ? "code paths before the mends" : "current code paths");

    // Every node joined node 0 one at a time: only node 0 knows them all.
    int tick = 0;
    int converged = -1;
    double cpu_sum = 0;
    for (; tick < o_.max_ticks; ++tick) {
      const auto t0 = cpu_seconds();
      step(tick);
      cpu_sum += cpu_seconds() - t0;
      if (all_listed()) {
        converged = tick + 1;
        break;
      }
    }
    std::printf("converged after %s tick(s) (%.1f s of CPU for them)\n",
                converged < 0 ? "no" : std::to_string(converged).c_str(), cpu_sum);
    const std::size_t heap1 = heap_bytes();

    // Steady state: three ticks.
    const auto before = totals();
    const auto t0 = cpu_seconds();
    constexpr int kSteady = 3;
    for (int i = 0; i < kSteady; ++i) step(++tick);
    const double cpu_all = cpu_seconds() - t0;
    const auto after = totals();
    const double per = static_cast<double>(observers_.size()) * kSteady;
    std::printf("per node per tick: %.1f streams, %.0f bytes sent, %.1f dials, %.0f bytes written to registry files, "
                "%.2f ms CPU (the whole subnet's tick: %.2f s)\n",
                static_cast<double>(after.streams - before.streams) / per,
                static_cast<double>(after.stream_bytes - before.stream_bytes) / per,
                static_cast<double>(after.dials - before.dials) / per,
                static_cast<double>(after.file_bytes - before.file_bytes) / per,
                (after.cpu - before.cpu) * 1000.0 / per, cpu_all / kSteady);
    std::printf("roster exchange bytes per node, all connects so far: %.0f\n",
                static_cast<double>(after.roster_bytes) / static_cast<double>(observers_.size()));
    const double mem = static_cast<double>(heap1 > heap0 ? heap1 - heap0 : 0) / static_cast<double>(observers_.size());
    std::printf("memory per node: %.2f MB (the heap of every node's state once converged, per whole node)\n",
                mem / 1e6);

    if (!o_.kill) return o_.check && converged < 0 ? 1 : 0;
    // A node killed (not node 0, not an observer in a sampled run when avoidable).
    const std::size_t victim = pick_victim();
    mesh_.kill(*mesh_.nodes[victim]);
    int gone_conn = -1, gone_rows = -1;
    for (int i = 1; i <= 20 && gone_rows < 0; ++i) {
      step(++tick);
      if (gone_conn < 0 && nobody_connected_to(victim)) gone_conn = i;
      if (gone_rows < 0 && nobody_lists(victim)) gone_rows = i;
    }
    std::printf("node killed: every node without its connection after %s tick(s), without its rows after %s tick(s)\n",
                gone_conn < 0 ? "no" : std::to_string(gone_conn).c_str(),
                gone_rows < 0 ? "no" : std::to_string(gone_rows).c_str());
    // Its brain starts again: no connections, no back-off, the registry as it was.
    mesh_.nodes[victim]->alive = true;
    mesh_.nodes[victim]->round = PeerRound{};
    int back = -1;
    for (int i = 1; i <= 20; ++i) {
      step(++tick);
      if (all_listed()) {
        back = i;
        break;
      }
    }
    std::printf("node back: every node lists it again after %s tick(s)\n", back < 0 ? "no" : std::to_string(back).c_str());
    if (o_.check && (converged < 0 || back < 0 || gone_rows < 0)) return 1;
    return 0;
  }

 private:
  void build() {
    observers_.clear();
    const bool sampled = mesh_.sampled();
    std::set<std::size_t> obs;
    if (sampled) {
      // Spread over the join order: early, middle and late joiners.
      for (std::size_t k = 0; k < o_.observers; ++k) obs.insert(k * (o_.nodes / o_.observers));
    }
    for (std::size_t i = 0; i < o_.nodes; ++i) {
      auto n = std::make_unique<Node>();
      n->idx = i;
      n->id = node_id(i);
      n->whole = !sampled || obs.count(i);
      n->subnets.subnets.push_back(qel::store::SubnetRecord{kSubnet, std::string(40, '0'), 1, {}, {}, {}, {}, {}, "1", false});
      Node* raw = n.get();
      RegistryHost::Seams seams;
      seams.now_ms = [this] { return clock_.wall_ms(); };
      seams.next_stamp = [raw]() -> std::optional<std::uint64_t> { return ++raw->epoch; };
      seams.write = [raw](const std::filesystem::path&, std::string_view bytes) { raw->c.file_bytes += bytes.size(); };
      n->host = RegistryHost::detached(n->id, "host-" + std::to_string(i), "m-" + std::to_string(i), std::move(seams));
      if (!o_.before) n->host->set_flush_gap(std::chrono::seconds(1));
      mesh_.by_id[n->id] = i;
      if (n->whole) observers_.push_back(i);
      mesh_.nodes.push_back(std::move(n));
    }
    // The joins, one at a time through node 0: the joiner takes node 0's roster as the
    // pairing hands it over, node 0 records the joiner.
    Node& sponsor = *mesh_.nodes[0];
    auto row = [](const Node& n, std::uint64_t seen) {
      return qel::store::RosterEntry{n.id, kSubnet, "host-" + std::to_string(n.idx), "m-" + std::to_string(n.idx),
                                     address_of(n.id), std::to_string(seen), 1};
    };
    sponsor.roster.members.push_back(row(sponsor, 1800000000));
    for (std::size_t i = 1; i < o_.nodes; ++i) {
      Node& j = *mesh_.nodes[i];
      sponsor.roster.members.push_back(row(j, 1800000000 + i));
      if (j.whole) {
        j.roster = sponsor.roster;
      } else {
        // A stand-in only needs the observers it will dial.
        j.roster.members.push_back(row(j, 1800000000 + i));
        for (auto o : observers_)
          if (o < i) {
            j.roster.members.push_back(row(*mesh_.nodes[o], 1800000000 + o));
            j.known_observers.insert(o);
          }
      }
    }
  }

  void step(int tick) {
    mesh_.tick_ = tick;
    clock_.set(static_cast<std::uint64_t>(tick) * kPeriodMs);
    for (auto& np : mesh_.nodes) {
      Node& n = *np;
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
      } else {
        std::map<std::string, std::vector<std::string>> t;
        for (auto o : n.known_observers) t[mesh_.nodes[o]->id] = {kSubnet};
        n.round.set_targets(std::move(t));
      }
      NodeRound r(mesh_, n);
      (void)n.round.run(r, clock_, r);
      // A pass of the pump a moment later writes what the merges left waiting.
      n.host->flush_pending();
      n.c.cpu += cpu_seconds() - t0;
    }
    // The last node's pass of this tick comes a second later for everyone's waiting write.
    clock_.set(static_cast<std::uint64_t>(tick) * kPeriodMs + 1000);
    for (auto& np : mesh_.nodes)
      if (np->alive && np->whole) np->host->flush_pending();
  }

  bool all_listed() const {
    for (auto o : observers_) {
      const Node& n = *mesh_.nodes[o];
      if (!n.alive) continue;
      auto snap = n.host->subnet_snapshot(kSubnet);
      if (!snap) return false;
      for (const auto& other : mesh_.nodes) {
        if (!other->alive) continue;
        auto rows = snap->by_id.find("e" + std::to_string(other->idx));
        if (rows == snap->by_id.end() || rows->second.empty()) return false;
      }
      // The roster too: every node a member here.
      std::size_t members = 0;
      for (const auto& m : n.roster.members) members += m.subnet == kSubnet;
      if (members < mesh_.nodes.size() && !mesh_.sampled()) return false;
    }
    return true;
  }

  bool nobody_connected_to(std::size_t v) const {
    for (auto o : observers_)
      if (o != v && mesh_.nodes[o]->round.connections().count(mesh_.nodes[v]->id)) return false;
    return true;
  }

  bool nobody_lists(std::size_t v) const {
    for (auto o : observers_) {
      if (o == v) continue;
      auto snap = mesh_.nodes[o]->host->subnet_snapshot(kSubnet);
      if (snap && snap->by_id.count("e" + std::to_string(v))) return false;
    }
    return true;
  }

  std::size_t pick_victim() const {
    // The last node to join: a stand-in in a sampled run.
    return mesh_.nodes.size() - 1;
  }

  Counters totals() const {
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

  const Options& o_;
  VirtualClock clock_;
  Mesh mesh_;
  std::vector<std::size_t> observers_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::size_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
      }
      return static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
    };
    if (a == "--nodes") o.nodes = value();
    else if (a == "--observers") o.observers = value();
    else if (a == "--full") o.full = value();
    else if (a == "--max-ticks") o.max_ticks = static_cast<int>(value());
    else if (a == "--before") o.before = true;
    else if (a == "--check") o.check = true;
    else if (a == "--no-kill") o.kill = false;
    else {
      std::fprintf(stderr,
                   "usage: many_nodes_sim [--nodes N] [--observers S] [--full N] [--before] [--max-ticks T] [--no-kill] "
                   "[--check]\n");
      return 2;
    }
  }
  if (o.nodes < 2 || o.observers < 1) {
    std::fprintf(stderr, "at least 2 nodes and 1 observer\n");
    return 2;
  }
  o.observers = std::min(o.observers, o.nodes);
  Sim sim(o);
  return sim.run();
}

// Many nodes of one subnet in one process: each node's roster, registry host, pump
// round and registry push are the brain's and daemon's own code, run over an in-memory
// mesh on a virtual clock. One tick is one registry period; every node runs one pump
// cycle per tick. The subnet is made by joins through node 0, each handing the joiner
// what the pairing's Seed frame carries: all but the last few join at once, the last
// few one a tick once the others have met. Prints, tick by tick, the most roster rows
// any node lacks and the most endpoints any whole node lacks; then what a node sends
// per tick, what it writes to its registry files, its memory and its CPU.
//
//   many_nodes_sim [--nodes N] [--observers S] [--full N] [--late L] [--before] [--untailored]
//                  [--max-ticks T] [--no-kill] [--check] [--verify K] [--seed X]
//
// Past --full (default 300) nodes one machine cannot hold every node's registry and
// roster as the stores hold them: then S observers (default 16, among them the one
// before the last to join) are whole nodes and the others stand-ins. A stand-in keeps
// its roster as numbers (every member is a node of the run, so a row's texts follow
// from its index and only its last-seen stamp, lease and place in the roster vary),
// fits and merges it by the roster store's and the catch-up's rules (--verify K checks
// one stand-in offer in K against fit_roster itself), dials every member it holds, and
// keeps only its own endpoint's registry. The registry figures are the observers'; the
// roster is checked at every node.
// --late: how many join one a tick at the end (default 8).
// --before runs the code paths as they were before the scaling mends: a feed's
// membership view read per stream and walked per record, roster rows merged one at a
// time, the whole roster offered on connect, registry files written after every merge.
// --untailored answers a dialer's roster with the newest rows, whatever it showed.
// --seed: the order of the nodes' pump cycles within a tick.
// --check exits 1 unless the subnet converged and came back after a node's kill.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "brain/feeds/registry_host.hpp"
#include "brain/pump/peer_round.hpp"
#include "brain/pump/pump.hpp"
#include "net/pairing/wire.hpp"
#include "net/quic/quic.hpp"
#include "net/seedproof/catchup.hpp"
#include "net/seedproof/exchange.hpp"
#include "store/identity/peer_addrs.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace {

namespace pj = qel::proto::json;
namespace sp = qel::net::seedproofx;
namespace pw = qel::net::pairing_wire;
using qel::brain::feeds::MembershipView;
using qel::brain::feeds::RegistryHost;
using qel::brain::pump::AddressStage;
using qel::brain::pump::PeerRound;
using qel::brain::pump::PumpClock;
using qel::brain::pump::Resolved;
using qel::brain::pump::RoundClock;
using qel::net::RosterPayload;
using qel::platform::IoError;
using qel::platform::IoKind;
using qel::store::RosterEntry;
using qel::wire::msg::NetPresenceEvent;

constexpr std::uint64_t kPeriodMs = 30000;  // the registry period's default
constexpr std::uint64_t kEvictMs = 300000;  // the eviction age's default
constexpr std::uint64_t kJoinGapMs = 1000;  // one join after another through node 0
const std::uint64_t kIdleMs = std::chrono::milliseconds(qel::net::quic::kIdleTimeout).count();
const std::string kSubnet = "lab";

struct Options {
  std::size_t nodes = 100;
  std::size_t observers = 16;
  std::size_t full = 300;
  bool before = false;
  bool untailored = false;
  int max_ticks = 60;
  bool check = false;
  bool kill = true;
  std::size_t verify = 0;
  std::uint64_t seed = 1;
  std::size_t late = 8;
};

class VirtualClock final : public PumpClock {
 public:
  RoundClock::time_point now() const override { return RoundClock::time_point(std::chrono::milliseconds(ms_)); }
  std::uint64_t wall_ms() const override { return kEpochMs + ms_; }
  std::uint32_t wall_secs() const { return static_cast<std::uint32_t>(wall_ms() / 1000); }
  void set(std::uint64_t ms) { ms_ = ms; }
  std::uint64_t ms() const { return ms_; }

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

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

// A member's row as every node of the run records it: only the stamp and lease vary.
RosterEntry row_of(std::size_t i, const std::string& id, std::uint32_t seen, std::uint64_t lease) {
  return RosterEntry{id, kSubnet, "host-" + std::to_string(i), "m-" + std::to_string(i), address_of(id),
                     std::to_string(seen), lease};
}

// One roster row as numbers: whose it is, its last-seen stamp, its lease, and its
// place in the offerer's roster (the order the frame carries the rows in).
struct CRow {
  std::uint32_t idx = 0, stamp = 0, place = 0;
  std::uint8_t lease = 0;
};
bool same_rows(const std::vector<CRow>& a, const std::vector<CRow>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CRow& x, const CRow& y) {
    return x.idx == y.idx && x.stamp == y.stamp && x.lease == y.lease;
  });
}
void by_place(std::vector<CRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const CRow& x, const CRow& y) { return x.place < y.place; });
}

// What a row costs in the exchange's frame, by member (the stamp has ten digits
// throughout).
struct FrameCosts {
  std::size_t fixed = 0;
  std::vector<std::uint32_t> row;
};

// A scratch mark per member, cleared by moving to the next generation.
struct Marks {
  std::vector<std::uint32_t> v;
  std::uint32_t gen = 0;
};

// A stand-in's roster: a row per member as the roster store keeps it (a new pair
// appended, a held one replaced in place by a strictly higher lease), its rows also
// sorted the way fit_roster reads them, the most recently seen first and, among equal
// stamps, in roster order.
class Compact {
 public:
  static constexpr std::uint8_t kNone = 0xFF;
  Compact(std::size_t n, std::uint32_t self, const FrameCosts& costs)
      : self_(self), costs_(costs), lease_(n, kNone), seq_(n, 0) {}

  bool has(std::uint32_t i) const { return lease_[i] != kNone; }
  std::uint32_t seq(std::uint32_t i) const { return seq_[i]; }
  std::size_t count() const { return count_; }
  std::size_t bytes() const {
    return lease_.capacity() + seq_.capacity() * 4 + (order_.capacity() + recent_.capacity()) * sizeof(Entry) +
           (order_least_.capacity() + recent_least_.capacity()) * 2;
  }

  void upsert(const CRow& r, std::uint32_t& next_seq) {
    const std::uint32_t i = r.idx;
    if (r.lease >= kNone) std::abort();
    if (!has(i)) {
      lease_[i] = r.lease;
      seq_[i] = next_seq++;
      ++count_;
      if (i == self_) {
        own_stamp_ = r.stamp;
      } else {
        push(r);
        others_cost_ += costs_.row[i];
      }
    } else if (lease_[i] < r.lease) {
      lease_[i] = r.lease;
      if (i == self_) own_stamp_ = r.stamp;
      else push(r);
    }
  }

  // A frame's rows merged as merge_rows does: the pairs new here appended in the
  // frame's order.
  void merge(const std::vector<CRow>& rows, std::uint32_t& next_seq) {
    std::vector<CRow> fresh;
    for (const auto& r : rows) {
      if (has(r.idx)) upsert(r, next_seq);
      else fresh.push_back(r);
    }
    by_place(fresh);
    for (const auto& r : fresh) upsert(r, next_seq);
  }

  // The node's own row recorded afresh before an offer, as the daemon's roster offer does.
  void record_own(std::uint32_t stamp, std::uint32_t& next_seq) {
    const std::uint8_t held = has(self_) ? lease_[self_] : 0;
    if (!has(self_)) {
      seq_[self_] = next_seq++;
      ++count_;
    }
    lease_[self_] = std::max<std::uint8_t>(1, held);
    own_stamp_ = stamp;
  }

  // fit_roster's choice on this roster, or fit_reply's when `shown` is the peer's offer,
  // each row with its place in the roster.
  std::vector<CRow> fit(std::size_t limit, const std::vector<CRow>* shown, Marks& marks) {
    ++marks.gen;
    std::size_t total = costs_.fixed + others_cost_ + (has(self_) ? costs_.row[self_] : 0);
    if (shown)
      for (const auto& s : *shown) {
        if (s.idx == self_ || !has(s.idx) || lease_[s.idx] > s.lease || marks.v[s.idx] == marks.gen) continue;
        marks.v[s.idx] = marks.gen;
        total -= costs_.row[s.idx];
      }
    tidy();
    std::vector<Entry> out;
    out.reserve(std::min<std::size_t>(count_, 512));
    auto usable = [&](const Entry& e) { return valid(e) && marks.v[e.key >> 8] != marks.gen; };
    if (total <= limit) {
      for (const auto* list : {&order_, &recent_})
        for (const auto& e : *list)
          if (usable(e)) out.push_back(e);
    } else {
      std::size_t used = costs_.fixed + (has(self_) ? costs_.row[self_] : 0);
      if (used > limit) std::abort();
      // Row by row, the newest first, each that still fits; done once none left could.
      std::size_t a = 0, b = 0;
      for (;;) {
        const std::size_t least = std::min<std::size_t>(a < order_.size() ? order_least_[a] : SIZE_MAX,
                                                        b < recent_.size() ? recent_least_[b] : SIZE_MAX);
        if (least == SIZE_MAX || limit - used < least) break;
        const bool first = b == recent_.size() || (a < order_.size() && newer(order_[a], recent_[b]));
        const Entry& e = first ? order_[a++] : recent_[b++];
        if (!usable(e)) continue;
        const std::size_t c = costs_.row[e.key >> 8];
        if (used + c > limit) continue;
        used += c;
        out.push_back(e);
      }
    }
    return rows_of(std::move(out));
  }

  // Every row, in roster order.
  std::vector<CRow> all() {
    tidy();
    std::vector<Entry> out;
    for (const auto* list : {&order_, &recent_})
      for (const auto& e : *list)
        if (valid(e)) out.push_back(e);
    auto rows = rows_of(std::move(out));
    by_place(rows);
    return rows;
  }

 private:
  struct Entry {
    std::uint32_t stamp, seq, key;  // key: the member's index, then its lease in the low byte
  };
  static bool newer(const Entry& a, const Entry& b) { return a.stamp != b.stamp ? a.stamp > b.stamp : a.seq < b.seq; }
  bool valid(const Entry& e) const { return lease_[e.key >> 8] == (e.key & 0xFF); }
  void push(const CRow& r) {
    recent_.push_back(Entry{r.stamp, seq_[r.idx], r.idx << 8 | r.lease});
    sorted_ = false;
  }
  std::vector<CRow> rows_of(std::vector<Entry> out) const {
    if (has(self_)) out.push_back(Entry{own_stamp_, seq_[self_], self_ << 8 | lease_[self_]});
    std::vector<CRow> rows;
    rows.reserve(out.size());
    for (const auto& e : out) rows.push_back(CRow{e.key >> 8, e.stamp, e.seq, static_cast<std::uint8_t>(e.key & 0xFF)});
    return rows;
  }
  // The least cost of the rows from each entry on.
  void suffix_least(const std::vector<Entry>& list, std::vector<std::uint16_t>& least) const {
    least.resize(list.size());
    std::uint16_t m = UINT16_MAX;
    for (std::size_t i = list.size(); i-- > 0;) {
      m = std::min<std::uint16_t>(m, static_cast<std::uint16_t>(costs_.row[list[i].key >> 8]));
      least[i] = m;
    }
  }
  // Recent rows sorted, and folded into the rest once there are many; a row replaced by
  // a higher lease leaves its old entry behind until then.
  void tidy() {
    if (sorted_) return;
    sorted_ = true;
    std::sort(recent_.begin(), recent_.end(), newer);
    if (recent_.size() >= 256) {
      std::vector<Entry> merged;
      merged.reserve(count_);
      std::size_t a = 0, b = 0;
      while (a < order_.size() || b < recent_.size()) {
        const bool first = b == recent_.size() || (a < order_.size() && newer(order_[a], recent_[b]));
        const Entry& e = first ? order_[a++] : recent_[b++];
        if (valid(e)) merged.push_back(e);
      }
      order_.swap(merged);
      recent_.clear();
      recent_.shrink_to_fit();
      suffix_least(order_, order_least_);
    }
    suffix_least(recent_, recent_least_);
  }

  std::uint32_t self_;
  const FrameCosts& costs_;
  std::vector<std::uint8_t> lease_;
  std::vector<std::uint32_t> seq_;
  std::vector<Entry> order_, recent_;
  std::vector<std::uint16_t> order_least_, recent_least_;
  bool sorted_ = true;
  std::size_t count_ = 0, others_cost_ = 0;
  std::uint32_t own_stamp_ = 0;
};

// A square of bits: one per pair of nodes.
class Bits {
 public:
  explicit Bits(std::size_t n) : n_(n), w_((n * n + 63) / 64) {}
  bool get(std::size_t a, std::size_t b) const { return (w_[(a * n_ + b) >> 6] >> ((a * n_ + b) & 63)) & 1; }
  void set(std::size_t a, std::size_t b, bool v) {
    const std::size_t k = a * n_ + b;
    if (v) w_[k >> 6] |= std::uint64_t{1} << (k & 63);
    else w_[k >> 6] &= ~(std::uint64_t{1} << (k & 63));
  }
  std::size_t bytes() const { return w_.size() * 8; }

 private:
  std::size_t n_;
  std::vector<std::uint64_t> w_;
};

struct Node {
  std::size_t idx = 0;
  std::string id;
  bool alive = true;
  bool joined = false;  // a member of the subnet
  bool whole = true;
  qel::store::SubnetStore subnets;
  // A whole node's roster and pump.
  qel::store::RosterStore roster;
  std::uint64_t roster_version = 0;  // bumped by every merge that changed a row
  std::shared_ptr<MembershipView> view;  // the cached view, and its roster version
  std::uint64_t view_version = UINT64_MAX;
  int view_tick = -1;
  PeerRound round;
  std::deque<NetPresenceEvent> events;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> offer_key;  // the cached offer's version and second
  RosterPayload offer_rows;
  std::vector<std::uint8_t> offer_frame;
  // A stand-in's roster and dial back-off.
  std::unique_ptr<Compact> compact;
  std::map<std::uint32_t, PeerRound::Backoff> backoff;
  // Both.
  std::shared_ptr<RegistryHost> host;
  std::uint64_t epoch = 0;
  std::vector<qel::wire::RegistryFeedRecord> advert;
  Counters c;
};

// One roster offer, as numbers, as rows or as the frame, whichever are known yet.
struct Offer {
  std::vector<CRow> rows;
  bool has_rows = false;
  std::optional<RosterPayload> payload;  // the offerer's rows, or the frame as decoded
  std::vector<std::uint8_t> frame;
  std::size_t bytes = 0;
};

class Mesh {
 public:
  Mesh(const Options& o, VirtualClock& clock) : o_(o), clock_(clock), conn_(o.nodes), sees_(o.nodes) {
    marks_.v.assign(o.nodes, 0);
    const auto costs = sp::roster_row_costs();
    costs_.fixed = costs.fixed;
    for (std::size_t i = 0; i < o.nodes; ++i)
      costs_.row.push_back(static_cast<std::uint32_t>(costs.member(row_of(i, node_id(i), 1800000000, 1))));
  }

  std::vector<std::unique_ptr<Node>> nodes;
  std::unordered_map<std::string, std::size_t> by_id;
  std::uint32_t next_seq = 0;  // roster places: one counter serves every stand-in
  std::uint64_t new_conns = 0;
  int tick_ = 0;

  bool sampled() const { return o_.nodes > o_.full; }
  const FrameCosts& costs() const { return costs_; }
  bool sees(std::size_t a, std::size_t b) const { return sees_.get(a, b); }
  std::size_t bytes() const { return conn_.bytes() + sees_.bytes(); }

  std::optional<std::uint64_t> conn_id(std::size_t a, std::size_t b) const {
    auto it = ids_.find(key(a, b));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

  // A dial: connects at once unless the node is down; a new connection runs the roster
  // exchange and tells the other end. The dialer's own tables are the caller's.
  bool dial(Node& from, Node& to) {
    ++from.c.dials;
    if (!to.alive) return false;
    const auto [a, b] = key(from.idx, to.idx);
    if (conn_.get(a, b)) return true;
    conn_.set(a, b, true);
    ++new_conns;
    std::uint64_t id = 0;
    if (from.whole || to.whole) {
      id = next_conn_++;
      ids_[{a, b}] = id;
      ends_[id] = End{a, b, false};
    }
    exchange(from, to);
    if (to.whole) {
      NetPresenceEvent in;
      in.change = "connected";
      in.conn_id = id;
      in.remote_id_hex = from.id;
      to.events.push_back(in);
    } else {
      sees_.set(to.idx, from.idx, true);
    }
    return true;
  }
  void saw(std::size_t a, std::size_t b, bool v) { sees_.set(a, b, v); }

  qel::Result<void, IoError> send(Node& from, std::uint64_t conn, std::string_view payload) {
    auto it = ends_.find(conn);
    if (it == ends_.end()) return std::unexpected(qel::platform::io_error(IoKind::Other, "no such connection"));
    const std::size_t other = it->second.a == from.idx ? it->second.b : it->second.a;
    ++from.c.streams;
    from.c.stream_bytes += payload.size();
    Node& to = *nodes[other];
    // A dead peer's connection takes streams until the transport gives up on it.
    if (it->second.dead || !to.whole) return {};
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

  // The node stops: nothing tells its peers, whose transport gives up on each
  // connection after the idle timeout.
  void kill(Node& n) {
    n.alive = false;
    n.events.clear();
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      sees_.set(n.idx, j, false);
      const auto [a, b] = key(n.idx, j);
      if (j == n.idx || !conn_.get(a, b)) continue;
      conn_.set(a, b, false);
      std::uint64_t id = 0;
      if (auto it = ids_.find({a, b}); it != ids_.end()) {
        id = it->second;
        ends_[id].dead = true;
        ids_.erase(it);
      }
      lost_.push_back(Lost{clock_.ms() + kIdleMs, j, n.idx, id});
    }
  }

  // The closings the idle timeout has reached by now.
  void time_out() {
    std::erase_if(lost_, [&](const Lost& l) {
      if (l.due > clock_.ms()) return false;
      Node& end = *nodes[l.end];
      if (end.whole) {
        NetPresenceEvent e;
        e.change = "disconnected";
        e.conn_id = l.id;
        e.remote_id_hex = nodes[l.gone]->id;
        end.events.push_back(e);
        ends_.erase(l.id);
      } else {
        sees_.set(l.end, l.gone, false);
      }
      return true;
    });
  }

  // The join of `j` through the whole node `s`, as the ceremony hands it over: the
  // sponsor's own row recorded, its roster fitted to the Seed frame, encoded, decoded
  // and merged by the joiner; then the sponsor records the joiner. The rows handed over.
  std::size_t join(Node& s, Node& j, std::uint32_t now) {
    s.roster.record_member(kSubnet, s.id, "host-" + std::to_string(s.idx), "m-" + std::to_string(s.idx),
                           address_of(s.id), std::to_string(now),
                           std::max<std::uint64_t>(1, s.roster.max_lease_epoch(s.id)));
    auto view = s.roster.for_subnet(kSubnet);
    auto rows = sp::fit_roster({std::move(view.members), std::move(view.tombstones)}, s.id, pw::kMaxFrame,
                               pw::seed_row_costs());
    const auto seed = s.subnets.subnets[0].seed();
    const auto frame = pw::encode_seed(*seed, 1, rows.members, rows.tombstones, std::nullopt, std::nullopt);
    if (frame.size() > pw::kMaxFrame) std::abort();  // the reader's limit
    auto decoded = pw::decode_pairing_frame(frame);
    if (!decoded || !std::holds_alternative<pw::Seed>(*decoded)) std::abort();
    const auto& got = std::get<pw::Seed>(*decoded);
    if (j.whole) {
      qel::net::pairing::merge_received_roster(j.roster, kSubnet, got.roster, got.tombstones);
    } else {
      std::vector<CRow> handed;
      for (const auto& m : got.roster) handed.push_back(crow(m, static_cast<std::uint32_t>(handed.size())));
      j.compact->merge(handed, next_seq);
    }
    // As the daemon records a joined member: lease 0, seen at the join.
    (void)s.roster.upsert_member(row_of(j.idx, j.id, now, 0));
    ++s.roster_version;
    return got.roster.size();
  }

 private:
  struct End {
    std::size_t a, b;
    bool dead;
  };
  struct Lost {
    std::uint64_t due;
    std::size_t end, gone;
    std::uint64_t id;
  };
  static std::pair<std::size_t, std::size_t> key(std::size_t a, std::size_t b) { return {std::min(a, b), std::max(a, b)}; }

  CRow crow(const RosterEntry& m, std::uint32_t place) const {
    return CRow{static_cast<std::uint32_t>(by_id.at(m.pubkey_hex)), static_cast<std::uint32_t>(std::stoul(m.last_seen)),
                place, static_cast<std::uint8_t>(m.lease_epoch)};
  }

  const std::vector<CRow>& rows_of(Offer& o) const {
    if (!o.has_rows) {
      std::uint32_t place = 0;
      for (const auto& m : o.payload->members) o.rows.push_back(crow(m, place++));
      o.has_rows = true;
    }
    return o.rows;
  }

  // Rows in the order of their places.
  RosterPayload payload_of(std::vector<CRow> rows) const {
    by_place(rows);
    RosterPayload p;
    p.members.reserve(rows.size());
    for (const auto& r : rows) p.members.push_back(row_of(r.idx, nodes[r.idx]->id, r.stamp, r.lease));
    return p;
  }

  const std::vector<std::uint8_t>& frame_of(Offer& o) const {
    if (o.frame.empty()) {
      o.frame = sp::encode_roster(payload_of(o.rows));
      if (o.frame.size() != o.bytes) std::abort();  // the costs are encode_roster's
    }
    return o.frame;
  }

  // The roster exchange of a new connection: the dialer's offer read and merged by
  // the acceptor, whose answer, made from its roster as merged, the dialer merges.
  void exchange(Node& dialer, Node& acceptor) {
    Offer d = offer(dialer, nullptr);
    deliver(acceptor, dialer, d);
    Offer a = offer(acceptor, o_.untailored ? nullptr : &d);
    deliver(dialer, acceptor, a);
  }

  bool readable(const Offer& o) const { return o.bytes <= sp::kFrameLimit; }

  Offer offer(Node& n, Offer* shown) {
    const std::uint32_t now = clock_.wall_secs();
    const std::size_t limit = o_.before ? SIZE_MAX : sp::kFrameLimit;
    Offer out;
    if (n.whole) {
      // Unless it answers a peer, the same roster in the same second offers the same rows.
      const auto cache_key = std::make_pair(n.roster_version, now);
      if (!shown && !o_.before && n.offer_key == cache_key) {
        out.payload = n.offer_rows;
        out.frame = n.offer_frame;
        out.bytes = out.frame.size();
        return out;
      }
      // This node's own row first, as roster_offer records it.
      n.roster.record_member(kSubnet, n.id, "host-" + std::to_string(n.idx), "m-" + std::to_string(n.idx),
                             address_of(n.id), std::to_string(now),
                             std::max<std::uint64_t>(1, n.roster.max_lease_epoch(n.id)));
      auto view = n.roster.for_subnet(kSubnet);
      RosterPayload p{std::move(view.members), std::move(view.tombstones)};
      if (!o_.before) {
        if (shown && shown->payload && readable(*shown)) p = sp::fit_reply(std::move(p), *shown->payload, n.id, limit);
        else p = sp::fit_roster(std::move(p), n.id, limit);
      }
      out.frame = sp::encode_roster(p);
      out.bytes = out.frame.size();
      out.payload = std::move(p);
      if (!shown && !o_.before) {
        n.offer_key = cache_key;
        n.offer_rows = *out.payload;
        n.offer_frame = out.frame;
      }
      return out;
    }
    n.compact->record_own(now, next_seq);
    const std::vector<CRow>* peer = shown && readable(*shown) ? &rows_of(*shown) : nullptr;
    out.rows = n.compact->fit(limit, peer, marks_);
    out.has_rows = true;
    out.bytes = costs_.fixed;
    for (const auto& r : out.rows) out.bytes += costs_.row[r.idx];
    if (o_.verify && ++offers_ % o_.verify == 0) verify(n, peer, out.rows, limit);
    return out;
  }

  // The stand-in's offer against fit_roster (or fit_reply) run on its roster as rows.
  void verify(Node& n, const std::vector<CRow>* shown, const std::vector<CRow>& got, std::size_t limit) {
    RosterPayload held = payload_of(n.compact->all());
    auto want = shown ? sp::fit_reply(std::move(held), payload_of(*shown), n.id, limit)
                      : sp::fit_roster(std::move(held), n.id, limit);
    std::vector<CRow> rows, mine = got;
    for (const auto& m : want.members) rows.push_back(crow(m, 0));
    by_place(mine);
    if (!same_rows(rows, mine)) {
      std::fprintf(stderr, "node %zu: its offer of %zu rows differs from fit_roster's %zu\n", n.idx, got.size(),
                   rows.size());
      std::exit(3);
    }
    ++verified_;
  }

  void deliver(Node& to, Node& from, Offer& o) {
    from.c.roster_bytes += o.bytes + 4;
    // The reader refuses a frame above its limit whole.
    if (!readable(o)) return;
    if (!to.whole) {
      to.compact->merge(rows_of(o), next_seq);
      return;
    }
    auto p = sp::decode_roster(frame_of(o));
    if (!p) return;
    o.payload = std::move(*p);
    const auto before = std::make_pair(to.roster.members.size(), lease_sum(to.roster));
    if (o_.before) {
      for (const auto& m : o.payload->members) (void)to.roster.upsert_member(m);
      for (const auto& t : o.payload->tombstones) to.roster.tombstone(kSubnet, t.pubkey_hex, t.stamp);
    } else {
      to.roster.merge_rows(o.payload->members, o.payload->tombstones);
    }
    // A merge only adds rows or raises leases.
    if (std::make_pair(to.roster.members.size(), lease_sum(to.roster)) != before) ++to.roster_version;
  }

  static std::uint64_t lease_sum(const qel::store::RosterStore& r) {
    std::uint64_t s = 0;
    for (const auto& m : r.members) s += m.lease_epoch;
    return s;
  }

 public:
  std::uint64_t verified() const { return verified_; }

 private:
  const Options& o_;
  VirtualClock& clock_;
  Bits conn_;  // live connections, by the lower index first
  Bits sees_;  // a stand-in's own table: whom it holds a connection to
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> ids_;  // connections with a whole end
  std::map<std::uint64_t, End> ends_;
  std::vector<Lost> lost_;
  std::uint64_t next_conn_ = 1;
  FrameCosts costs_;
  Marks marks_;
  std::uint64_t offers_ = 0, verified_ = 0;
};

// One whole node's transport and hooks for the pump's round.
class NodeRound final : public qel::brain::pump::PeerTransport, public qel::brain::pump::RoundHooks {
 public:
  NodeRound(Mesh& mesh, Node& n) : mesh_(mesh), n_(n) {}

  qel::Result<void, IoError> send_one_shot(std::uint64_t conn_id, std::string_view payload) override {
    return mesh_.send(n_, conn_id, payload);
  }
  qel::Result<void, IoError> dial_submit(const pj::JsonValue& addr) override {
    auto id = qel::store::json_id_field(addr);
    auto it = id ? mesh_.by_id.find(*id) : mesh_.by_id.end();
    NetPresenceEvent e;
    e.remote_id_hex = id.value_or("");
    if (it == mesh_.by_id.end() || !mesh_.dial(n_, *mesh_.nodes[it->second])) {
      e.change = "dial-failed";
      e.reason = "stage=connect: timed out";
    } else {
      e.change = "connected";
      e.conn_id = *mesh_.conn_id(n_.idx, it->second);
    }
    n_.events.push_back(e);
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

std::string ticks(int t) { return t < 0 ? "no" : std::to_string(t); }

class Sim {
 public:
  explicit Sim(const Options& o) : o_(o), mesh_(o, clock_) {}

  int run() {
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

 private:
  // One tick and its line; the most rows and endpoints missing after it.
  std::pair<std::size_t, std::size_t> tick_line(int tick, double& cpu_sum) {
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

  std::size_t join(std::size_t i) {
    Node& n = *mesh_.nodes[i];
    n.alive = n.joined = true;
    ++members_;
    return mesh_.join(*mesh_.nodes[0], n, clock_.wall_secs());
  }

  void build() {
    observers_.clear();
    const bool sampled = mesh_.sampled();
    // The last few join one a tick once the rest have met; the one before the last
    // is a whole node in a sampled run.
    late_ = std::min(o_.late, o_.nodes - 2);
    std::set<std::size_t> obs;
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
    for (std::size_t i = 1; i + late_ < o_.nodes; ++i) {
      clock_.set(i * kJoinGapMs);
      last_handed_ = join(i);
    }
    start_ms_ = o_.nodes * kJoinGapMs;
  }

  void step(int tick) {
    mesh_.tick_ = tick;
    clock_.set(start_ms_ + static_cast<std::uint64_t>(tick) * kPeriodMs);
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
    for (auto& np : mesh_.nodes)
      if (np->alive && np->whole) np->host->flush_pending();
  }

  // A stand-in's pump cycle as PeerRound runs it: its targets are the members its roster
  // held when the cycle began, in the order of their ids; each connected one is served,
  // each other one not backed off is dialled.
  void stand_in_round(Node& n) {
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
      if (b != n.backoff.end() && b->second.next_at > dial_start) continue;
      if (mesh_.dial(n, *mesh_.nodes[i])) {
        mesh_.saw(n.idx, i, true);
        n.backoff.erase(i);
        serve(i);
      } else {
        auto d = qel::brain::pump::next_backoff(b == n.backoff.end() ? std::nullopt : std::optional(b->second.delay));
        n.backoff[i] = PeerRound::Backoff{dial_start + d, d};
      }
    }
  }

  struct RosterState {
    std::size_t most = 0, short_nodes = 0;
  };
  // The rows each live node's roster lacks of the subnet's members.
  RosterState roster_state() const {
    RosterState s;
    for (const auto& n : mesh_.nodes) {
      if (!n->alive) continue;
      std::size_t have = 0;
      if (n->whole) {
        for (const auto& m : n->roster.members) have += m.subnet == kSubnet;
      } else {
        have = n->compact->count();
      }
      const std::size_t missing = members_ - std::min(have, members_);
      s.most = std::max(s.most, missing);
      s.short_nodes += missing > 0;
    }
    return s;
  }

  // The most live nodes' endpoints a live whole node's registry lacks.
  std::size_t presence_missing() const {
    std::size_t most = 0;
    for (auto o : observers_) {
      const Node& n = *mesh_.nodes[o];
      if (!n.alive) continue;
      auto snap = n.host->subnet_snapshot(kSubnet);
      std::size_t missing = 0;
      for (const auto& other : mesh_.nodes) {
        if (!other->alive) continue;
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

  // From the nodes' own tables: a whole node's pump connections, a stand-in's own.
  bool nobody_connected_to(std::size_t v) const {
    for (const auto& n : mesh_.nodes) {
      if (n->idx == v || !n->alive) continue;
      if (n->whole ? n->round.connections().count(mesh_.nodes[v]->id) > 0 : mesh_.sees(n->idx, v)) return false;
    }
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
  std::vector<std::uint32_t> by_hex_;
  std::vector<std::size_t> phase_;
  std::uint64_t start_ms_ = 0;
  std::size_t last_handed_ = 0;
  std::size_t late_ = 0, members_ = 0;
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
    else if (a == "--verify") o.verify = value();
    else if (a == "--seed") o.seed = value();
    else if (a == "--late") o.late = value();
    else if (a == "--before") o.before = true;
    else if (a == "--untailored") o.untailored = true;
    else if (a == "--check") o.check = true;
    else if (a == "--no-kill") o.kill = false;
    else {
      std::fprintf(stderr,
                   "usage: many_nodes_sim [--nodes N] [--observers S] [--full N] [--late L] [--before] "
                   "[--untailored] [--max-ticks T] [--no-kill] [--check] [--verify K] [--seed X]\n");
      return 2;
    }
  }
  if (o.nodes < 3 || o.observers < 2 || o.nodes >= (1u << 24)) {
    std::fprintf(stderr, "at least 3 nodes (and fewer than 2^24) and 2 observers\n");
    return 2;
  }
  o.observers = std::min(o.observers, o.nodes);
  Sim sim(o);
  return sim.run();
}

// The network and its clock: a virtual clock (one tick is one registry period), each
// node's state, and an in-memory mesh between the nodes. A dial connects at once (or
// fails at once when the node is down) and runs the roster exchange of a new
// connection; a killed node's connections close at its peers only after the
// transport's idle timeout; a registry push is read by the receiver's own feed code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.hpp"
#include "compact_roster.hpp"

namespace qel::bench::many_nodes {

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
  // Stand-in offers checked against fit_roster.
  std::uint64_t verified() const { return verified_; }

  std::optional<std::uint64_t> conn_id(std::size_t a, std::size_t b) const {
    auto it = ids_.find(key(a, b));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

  // A dial: connects at once unless the node is down; a new connection runs the roster
  // exchange and tells the other end. The dialer's own tables are the caller's.
  bool dial(Node& from, Node& to);
  void saw(std::size_t a, std::size_t b, bool v) { sees_.set(a, b, v); }

  qel::Result<void, IoError> send(Node& from, std::uint64_t conn, std::string_view payload);

  // The node stops: nothing tells its peers, whose transport gives up on each
  // connection after the idle timeout.
  void kill(Node& n);

  // The closings the idle timeout has reached by now.
  void time_out();

  // The join of `j` through the whole node `s`, as the ceremony hands it over: the
  // sponsor's own row recorded, its roster fitted to the Seed frame, encoded, decoded
  // and merged by the joiner; then the sponsor records the joiner. The rows handed over.
  std::size_t join(Node& s, Node& j, std::uint32_t now);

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

  CRow crow(const RosterEntry& m, std::uint32_t place) const;
  const std::vector<CRow>& rows_of(Offer& o) const;

  // Rows in the order of their places.
  RosterPayload payload_of(std::vector<CRow> rows) const;
  const std::vector<std::uint8_t>& frame_of(Offer& o) const;

  // The roster exchange of a new connection: the dialer's offer read and merged by
  // the acceptor, whose answer, made from its roster as merged, the dialer merges.
  void exchange(Node& dialer, Node& acceptor);

  bool readable(const Offer& o) const { return o.bytes <= sp::kFrameLimit; }
  Offer offer(Node& n, Offer* shown);

  // The stand-in's offer against fit_roster (or fit_reply) run on its roster as rows.
  void verify(Node& n, const std::vector<CRow>* shown, const std::vector<CRow>& got, std::size_t limit);

  void deliver(Node& to, Node& from, Offer& o);
  static std::uint64_t lease_sum(const qel::store::RosterStore& r);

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

  qel::Result<void, IoError> send_one_shot(std::uint64_t conn_id, std::string_view payload) override;
  qel::Result<void, IoError> dial_submit(const pj::JsonValue& addr) override;
  qel::Result<NetPresenceEvent, IoError> next_event(RoundClock::time_point) override;

  qel::Result<void, IoError> serve_jobs(std::uint64_t conn_id, const std::string&, const std::string& subnet) override;
  Resolved resolve(const std::string& peer) override;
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

}  // namespace qel::bench::many_nodes

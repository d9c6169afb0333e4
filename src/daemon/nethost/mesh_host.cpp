#include "daemon/nethost/mesh_host.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "daemon/mesh/membership.hpp"
#include "net/mdns/lan.hpp"
#include "proto/identity.hpp"
#include "proto/oneline.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::daemon {

namespace nh = net::nethost;
namespace msg = wire::msg;

namespace {

// How many peers a node passes a change it took from a peer on to.
constexpr std::size_t kRingPeers = 2;
// A peer still owed a change after a proof afresh is proven to again 1, 2, 4 ... 32 s
// later. By the last, a peer that never answered has lost its connections to the idle
// timeout, and the one it makes next brings it the change.
constexpr int kCatchUpTries = 6;
constexpr std::chrono::seconds kCatchUpFirstGap{1};
// A proof begun before a change was made here ends within the host's operation bound; its
// connection, which did not take the change, is looked at each gap until then.
constexpr std::chrono::seconds kProofUnderWay{10};

using Clock = std::chrono::steady_clock;

// What a peer is owed: the changes, as one text (a new one starts the tries afresh), and
// whether any of them was made here rather than taken from a peer.
struct Owed {
  std::string what;
  bool made_here = false;
};

struct Asked {
  std::string what;
  int tries = 0;
  Clock::time_point next{};
};

// What each peer, as its proofs saw it, lacks of what this node holds now in a subnet the
// two share: the seed's epoch, the removals and the readmissions of other nodes (the
// peers shut out a node that speaks of itself). A peer removed there is owed nothing.
// Nothing while a store is damaged: it says nothing of what changed. `holds` takes what
// this node holds, as one text.
std::map<std::string, Owed> owed(const std::map<std::string, nh::PeerHeld>& peers, const std::string& own,
                                 std::string& holds) {
  std::map<std::string, Owed> out;
  if (store::subnet::store_damage() || store::roster::damage()) return out;
  std::map<std::string, std::uint64_t> epochs;
  for (const auto& s : mesh::load_subnet_seeds()) epochs[s.name] = s.epoch;
  const auto roster = store::roster::load();
  std::vector<nh::PeerHeld::Mark> marks;
  // A prune here is offered to nobody, so nobody owes it.
  for (const auto& t : roster.tombstones)
    if (epochs.contains(t.subnet) && t.pubkey_hex != own && !t.local)
      marks.push_back(nh::PeerHeld::Mark::of(t));
  for (const auto& a : roster.readmissions)
    if (epochs.contains(a.subnet) && a.pubkey_hex != own) marks.push_back(nh::PeerHeld::Mark::of(a));
  // A removal's epoch is part of what is held: a peer that holds it with another is owed
  // the one learned here.
  auto mark_text = [](const nh::PeerHeld::Mark& m) {
    return " " + m.subnet + (m.back ? "+" : "-") + m.node + (m.epoch ? "/" + std::to_string(m.epoch) : "");
  };
  holds.clear();
  for (const auto& [subnet, epoch] : epochs) holds += " " + subnet + "@" + std::to_string(epoch);
  for (const auto& m : marks) holds += mark_text(m) + "@" + m.stamp;
  for (const auto& [peer, held] : peers) {
    auto shares = [&](const std::string& subnet) {
      return !roster.is_tombstoned(subnet, peer) && (held.epochs.contains(subnet) || roster.find_member(subnet, peer));
    };
    Owed o;
    for (const auto& [subnet, epoch] : epochs) {
      auto seen = held.epochs.find(subnet);
      if ((seen != held.epochs.end() && seen->second >= epoch) || !shares(subnet)) continue;
      o.what += " " + subnet + "@" + std::to_string(epoch);
      o.made_here = o.made_here || !mesh::seed_learned_from_peer(subnet, epoch);
    }
    for (const auto& m : marks) {
      if (m.node == peer || held.marks.contains(m) || !shares(m.subnet)) continue;
      o.what += mark_text(m);
      o.made_here = o.made_here || !(m.back ? mesh::readmission_learned_from_peer(m.subnet, m.node)
                                            : mesh::learned_from_peer(m.subnet, m.node));
    }
    if (!o.what.empty()) out.emplace(peer, std::move(o));
  }
  return out;
}

// The local network's cache keeps this node's members against strangers' announcements;
// while a store is damaged, the members read before stay.
void share_members() {
  auto check = mesh::member_check();
  if (!check) return;
  net::mdns::set_members([check](const net::mdns::NodeId& id) { return check(proto::identity::to_hex(id), {}); });
}

}  // namespace

bool BoundedConnSink::write(const wire::Envelope& env) { return static_cast<bool>(conn_->write(env)); }
bool BoundedConnSink::write_patiently(const wire::Envelope& env) { return static_cast<bool>(conn_->write_patiently(env)); }
void BoundedConnSink::give_up() { conn_->give_up(); }

void BoundedConnSink::log_lifecycle(std::string_view event, std::string_view detail) {
  if (detail.empty())
    conn_->log_lifecycle(event);
  else
    conn_->log_lifecycle(event, detail);
}

void BoundedConnSink::note_trail(std::string_view note) { conn_->note_trail(note); }

std::string MeshNetHost::own_node_hex() { return host_->own_node_hex(); }
proto::json::JsonValue MeshNetHost::own_addr() { return host_->own_addr(); }

qel::Result<NetHost::Dialed, std::string> MeshNetHost::dial(const msg::NodeAddress& addr) {
  QEL_TRY(d, host_->dial(addr));
  return Dialed{d.conn_id, d.remote_id_hex};
}

void MeshNetHost::submit_dial(const msg::NodeAddress& addr, std::string key_hex) {
  host_->submit_dial(addr, std::move(key_hex));
}

NetHost::Dialed MeshNetHost::dial_loopback() {
  auto d = host_->ensure_loopback_peer();
  return {d.conn_id, d.remote_id_hex};
}

qel::Result<std::uint64_t, std::string> MeshNetHost::open_stream(std::uint64_t conn_id,
                                                                   msg::StreamLifetime lifetime) {
  auto r = host_->open_stream(conn_id, lifetime);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

qel::Result<std::uint64_t, std::string> MeshNetHost::open_urgent_stream(std::uint64_t conn_id,
                                                                          msg::StreamLifetime lifetime) {
  auto r = host_->open_stream(conn_id, lifetime, true);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

qel::Result<void, std::string> MeshNetHost::send_on_stream(std::uint64_t stream_id, std::string_view bytes,
                                                             bool finish) {
  return send_on_stream_watched(stream_id, bytes, finish, {});
}

qel::Result<void, std::string> MeshNetHost::send_on_stream_watched(std::uint64_t stream_id, std::string_view bytes,
                                                                     bool finish,
                                                                     const std::function<bool(std::uint64_t, bool)>& taken) {
  auto r = host_->send_on_stream(stream_id, bytes, finish, taken);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

void MeshNetHost::record_dial_op(msg::Minter m, std::uint64_t op_id, std::uint64_t conn_id) {
  host_->dial_ledger_record(m, op_id, conn_id);
}
void MeshNetHost::record_open_op(msg::Minter m, std::uint64_t op_id, std::uint64_t stream_id) {
  host_->open_ledger_record(m, op_id, stream_id);
}
std::optional<std::uint64_t> MeshNetHost::conn_for_op(msg::Minter m, std::uint64_t op_id) {
  return host_->dial_ledger_get(m, op_id);
}
std::optional<std::uint64_t> MeshNetHost::stream_for_op(msg::Minter m, std::uint64_t op_id) {
  return host_->open_ledger_get(m, op_id);
}
std::optional<std::string> MeshNetHost::conn_op_ended(msg::Minter m, std::uint64_t op_id) {
  return host_->dial_ledger_ended(m, op_id);
}
std::optional<std::string> MeshNetHost::stream_op_ended(msg::Minter m, std::uint64_t op_id) {
  return host_->open_ledger_ended(m, op_id);
}

std::optional<std::string> MeshNetHost::remote_id_hex(std::uint64_t conn_id) { return host_->conn_remote_id(conn_id); }
proto::json::JsonValue MeshNetHost::remote_addr(std::uint64_t conn_id) { return host_->conn_remote_addr(conn_id); }
std::uint64_t MeshNetHost::conn_count() { return host_->conn_count(); }
std::pair<std::uint64_t, std::uint64_t> MeshNetHost::stream_counts() { return host_->stream_counts(); }
std::vector<msg::NetStreamInfo> MeshNetHost::list_streams() { return host_->list_streams(); }
std::optional<std::uint64_t> MeshNetHost::wait_stream_arrival(std::uint64_t after, std::chrono::milliseconds wait) {
  return host_->wait_stream_arrival(after, std::chrono::steady_clock::now() + wait);
}

qel::Result<std::optional<std::string>, std::string> MeshNetHost::stream_opener(std::uint64_t stream_id) {
  auto o = host_->stream_opener(stream_id);
  if (!o.held) return std::unexpected(net::nethost::no_such_stream(stream_id));
  return o.opener;
}

std::optional<std::chrono::milliseconds> MeshNetHost::stream_conn_quiet(std::uint64_t stream_id) {
  auto q = host_->stream_conn_quiet(stream_id);
  if (!q) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*q);
}

bool MeshNetHost::retire_stream(std::uint64_t stream_id) { return host_->retire_stream(stream_id); }
bool MeshNetHost::retire_stream_terminal(std::uint64_t stream_id) { return host_->retire_stream_terminal(stream_id); }

qel::Result<void, std::string> MeshNetHost::attach_stream_subscriber(std::uint64_t stream_id,
                                                                       std::shared_ptr<BoundedConn> conn,
                                                                       std::uint64_t from_seq) {
  auto r = host_->attach_stream_subscriber(stream_id, std::make_shared<BoundedConnSink>(std::move(conn)), from_seq);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

bool MeshNetHost::release_stream_subscriber(std::uint64_t stream_id, const BoundedConn& conn) {
  return host_->release_stream_subscriber(stream_id, &conn);
}

void MeshNetHost::release_subscriber_on_exit(std::uint64_t stream_id, const BoundedConn& conn) {
  host_->drop_stream_subscriber_for(stream_id, &conn);
}

qel::Result<void, std::string> MeshNetHost::attach_presence_subscriber(std::shared_ptr<BoundedConn> conn,
                                                                         std::uint64_t from_seq) {
  auto r = host_->attach_presence_subscriber(std::make_shared<BoundedConnSink>(std::move(conn)), from_seq);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

void MeshNetHost::release_presence_subscriber(const BoundedConn& conn) { host_->drop_presence_subscriber_for(&conn); }

wire::msg::PairJoinReply MeshNetHost::pair_join(const std::string& subnet, const std::string& code,
                                                const std::optional<wire::msg::NodeAddress>& responder) {
  if (!pairing_) return NetHost::pair_join(subnet, code, responder);
  return pairing_->join(subnet, code, responder);
}

qel::Result<wire::msg::NodeAddress, wire::msg::PairJoinReply> MeshNetHost::pair_meet(const std::string& subnet,
                                                                                      bool verbose) {
  if (!pairing_) return NetHost::pair_meet(subnet, verbose);
  return pairing_->meet(subnet, verbose);
}

void MeshNetHost::watch_membership() {
  // The connected peers (sorted) whose keys come next after this node's, wrapping round.
  auto next_in_ring = [own = host_->own_node_hex()](const std::vector<std::string>& peers) {
    std::vector<std::string> out;
    auto from = std::upper_bound(peers.begin(), peers.end(), own);
    for (std::size_t i = 0; i < peers.size() && out.size() < kRingPeers; ++i) {
      if (from == peers.end()) from = peers.begin();
      out.push_back(*from++);
    }
    return out;
  };
  membership_watch_ = std::jthread([host = host_, next_in_ring, own = host_->own_node_hex()](std::stop_token stop) {
    share_members();
    // A change to the subnet (a seed, a removal, a readmission) reaches the peers this
    // node stays connected to only in a catch-up: each peer that its proofs did not see
    // take it is proven to afresh, and again, more slowly, until one does. A change made
    // here is owed to every peer; one taken from a peer came to the others from there
    // too, so only the next few peers after this node, in key order, are proven to from
    // here: a member the maker cannot reach still takes it along that ring.
    std::map<std::string, Asked> asked;
    // A connection whose proof was under way at a change joins the peers only later, having
    // not taken it: until such proofs are over, the peers are looked at again each gap.
    std::optional<std::string> holds;
    Clock::time_point settling{};
    auto catch_up = [&] {
      const auto now = Clock::now();
      const auto peers = host->peers_held();
      std::string held_here = holds.value_or("");
      auto lacking = owed(peers, own, held_here);
      if (holds && held_here != *holds) settling = now + kProofUnderWay;
      holds = std::move(held_here);
      std::erase_if(asked, [&](const auto& a) { return !lacking.contains(a.first); });
      std::vector<std::string> keys;
      for (const auto& [peer, held] : peers) keys.push_back(peer);
      const auto ring = next_in_ring(keys);
      std::set<std::string> due;
      for (const auto& [peer, o] : lacking) {
        if (!o.made_here && std::find(ring.begin(), ring.end(), peer) == ring.end()) continue;
        auto& a = asked[peer];
        if (a.what != o.what) a = Asked{o.what, 0, now};
        if (a.tries < kCatchUpTries && a.next <= now) due.insert(peer);
      }
      if (due.empty()) return;
      const auto dialled = host->reprove_peers([&](const std::vector<std::string>& all) {
        std::vector<std::string> out;
        std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const auto& p) { return due.contains(p); });
        return out;
      });
      std::size_t again = 0;
      for (const auto& peer : dialled) {
        auto& a = asked[peer];
        again += a.tries > 0 ? 1 : 0;
        a.next = now + kCatchUpFirstGap * (1 << a.tries);
        ++a.tries;
      }
      if (!dialled.empty())
        proto::oneline::emit("SUBNET_CHANGE_SPREAD: proving this node afresh to " + std::to_string(dialled.size()) +
                             " connected peer(s) that lack a change to the subnet (" + std::to_string(again) +
                             " of them again)");
    };
    // While a peer is still owed something, the next look comes when it is due; never
    // sooner than a gap, so that a proof still under way is not looked at in a loop.
    auto next_look = [&] {
      const auto now = Clock::now();
      auto at = now < settling ? now + kCatchUpFirstGap : now + std::chrono::hours(1);
      for (const auto& [peer, a] : asked)
        if (a.tries < kCatchUpTries) at = std::min(at, std::max(a.next, now + kCatchUpFirstGap));
      return at;
    };
    catch_up();
    mesh::watch_membership(
        stop,
        [&] {
          for (const auto& peer : host->close_removed_peers())
            proto::oneline::emit("PEER_REMOVED:" + peer +
                                 ": connection closed, no longer a member of a subnet held here");
          share_members();
          catch_up();
          // Shut out, once let back in, by a member that had not yet heard so: the members it
          // holds are asked afresh, and the one that let it in says so again in that catch-up.
          if (mesh::take_shut_out_after_readmission()) (void)host->reprove_peers();
        },
        next_look);
  });
}

qel::Result<std::shared_ptr<NetHost>, std::string> start_mesh_host(bool relays_disabled, nh::SeedProofs proofs) {
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return std::unexpected(store::identity::fmt_node_key_error(key.error()));
  nh::NetHostSettings settings(*key);
  settings.relay = relays_disabled ? nh::RelayChoice::Disabled : nh::RelayChoice::Preset;
  settings.seed_source = mesh::seed_source();
  settings.mode = nh::BindMode::automatic();
  settings.proofs = std::move(proofs);
  settings.member_check = mesh::member_check;
  settings.removal_reason = mesh::removal_reason;
  settings.shut_out = [own = proto::identity::to_hex(key->public_key())](std::string_view peer,
                                                                       const nh::ProvenSubnets& proven,
                                                                       std::string_view reason) {
    const auto recorded = mesh::note_revoked(own, proven, reason);
    if (recorded.empty()) return;
    const auto roster = store::roster::load();
    for (const auto& subnet : recorded) {
      std::string judged;
      for (const auto& t : roster.tombstones)
        if (t.subnet == subnet && t.pubkey_hex == own) judged = ", judged by " + store::removal::judged_by(t);
      proto::oneline::emit("REVOKED_FROM:" + subnet + ": " + std::string(peer) + " shut this node out (" +
                           std::string(reason) + "); this node's roster now holds its own tombstone there" + judged);
    }
  };
  settings.record_peer_addr = [](std::string_view node, const proto::json::JsonValue& addr) {
    (void)store::peer_addrs::update(store::peer_addrs::path(), node, addr);
  };
  auto pairing = std::make_shared<pairhost::PairHost>(*key);
  settings.pair_route = [pairing](net::quic::Connection conn) { pairing->route(std::move(conn)); };
  QEL_TRY(host, nh::start_net_host(std::move(settings)));
  pairing->attach(host->endpoint());
  auto mesh = std::make_shared<MeshNetHost>(std::move(host), std::move(pairing));
  mesh->watch_membership();
  return std::shared_ptr<NetHost>(std::move(mesh));
}

}  // namespace qel::daemon

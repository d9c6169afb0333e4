#include "brain/feeds/peer_rows.hpp"

#include <algorithm>
#include <vector>

#include "wire/mesh/notif_row.hpp"

namespace qel::brain::notif {

void PeerRows::Known::put(const std::string& id, bool dismissed, std::size_t bound) {
  auto [it, fresh] = rows.try_emplace(id, dismissed);
  if (!fresh) {
    it->second = it->second || dismissed;
    return;
  }
  order.push_back(id);
  while (order.size() > bound) {
    rows.erase(order.front());
    order.pop_front();
  }
}

PeerRows::Peer& PeerRows::peer_locked(std::string_view peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) it = peers_.emplace(std::string(peer), Peer{}).first;
  return it->second;
}

void PeerRows::heard(std::string_view peer, const std::string& id, bool dismissed) {
  std::lock_guard g(mu_);
  peer_locked(peer).known.put(id, dismissed, kRowsKnownPerPeer);
}

bool PeerRows::holds(std::string_view peer, const std::string& id, bool dismissed) {
  std::lock_guard g(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return false;
  auto it = p->second.known.rows.find(id);
  return it != p->second.known.rows.end() && (it->second || !dismissed);
}

namespace {
// The node that wrote a row: its id is the writer's key and a number.
std::string_view writer_of(std::string_view id) {
  const auto colon = id.find(':');
  return colon == std::string_view::npos ? std::string_view{} : id.substr(0, colon);
}
}  // namespace

void PeerRows::took(const std::string& id, bool dismissed) {
  std::lock_guard g(mu_);
  // The state taken last is the one kept; the row keeps its place in the share.
  if (auto it = took_.rows.find(id); it != took_.rows.end())
    it->second = dismissed;
  else
    took_.put(id, dismissed, kRowsKnownPerPeer);
  if (auto w = awaited_.find(writer_of(id)); w != awaited_.end()) w->second.erase(id);
  if (auto a = asked_.find(id); a != asked_.end()) asked_.erase(a);
}

void PeerRows::connected(std::string_view peer, std::uint64_t conn) {
  std::lock_guard g(mu_);
  connected_.emplace(peer);
  if (auto c = conns_.find(peer); c != conns_.end() && c->second == conn) return;
  conns_.insert_or_assign(std::string(peer), conn);
  // A new connection may be a peer that lost its store, or of another build: what it
  // held and what it reads are learnt anew, but for what it said on this connection
  // already. What was asked of it it pushes whole anyway.
  if (auto p = peers_.find(peer); p != peers_.end()) peers_.erase(p);
  for (auto* said : {&listers_, &labelled_})
    if (auto l = said->find(peer); l != said->end() && l->second != conn) said->erase(l);
  std::erase_if(asked_, [&](const auto& kv) { return kv.second == peer; });
}

void PeerRows::ask_a_holder_locked(const std::string& id, std::string_view not_of) {
  for (auto& [holder, p] : peers_)
    if (holder != not_of && connected_.contains(holder) && listers_.contains(holder) && p.known.rows.contains(id)) {
      if (p.asks.size() < kAsksPerPeer) p.asks.insert(id);
      if (asked_.size() >= kRowsKnownPerPeer) asked_.erase(asked_.begin());
      asked_.insert_or_assign(id, holder);
      return;
    }
}

void PeerRows::gone(std::string_view peer) {
  std::lock_guard g(mu_);
  if (auto c = connected_.find(peer); c != connected_.end()) connected_.erase(c);
  for (auto* said : {&listers_, &labelled_, &conns_})
    if (auto l = said->find(peer); l != said->end()) said->erase(l);
  std::vector<std::string> again;
  if (auto w = awaited_.find(peer); w != awaited_.end()) {
    again.assign(w->second.begin(), w->second.end());
    awaited_.erase(w);
  }
  for (auto a = asked_.begin(); a != asked_.end();)
    if (a->second == peer) {
      again.push_back(a->first);
      a = asked_.erase(a);
    } else {
      ++a;
    }
  for (const auto& id : again) ask_a_holder_locked(id, peer);
}

bool PeerRows::asked_elsewhere(std::string_view peer, const std::string& id) {
  std::lock_guard g(mu_);
  auto a = asked_.find(id);
  return a != asked_.end() && a->second != peer && connected_.contains(a->second);
}

void PeerRows::reads_lists(std::string_view peer, std::uint64_t conn) {
  std::lock_guard g(mu_);
  listers_.insert_or_assign(std::string(peer), conn);
}

void PeerRows::heard_label(std::string_view peer, std::uint64_t conn, bool reads) {
  {
    std::lock_guard g(mu_);
    labelled_.insert_or_assign(std::string(peer), conn);
    if (reads)
      listers_.insert_or_assign(std::string(peer), conn);
    else if (auto l = listers_.find(peer); l != listers_.end())
      listers_.erase(l);
  }
  label_cv_.notify_all();
}

bool PeerRows::await_label(std::string_view peer, std::uint64_t conn, std::chrono::steady_clock::time_point until) {
  std::unique_lock g(mu_);
  return label_cv_.wait_until(g, until, [&] {
    auto l = labelled_.find(peer);
    return l != labelled_.end() && l->second == conn;
  });
}

bool PeerRows::lists_to(std::string_view peer) {
  std::lock_guard g(mu_);
  return listers_.contains(peer);
}

bool PeerRows::awaits_from_writer(const std::string& id) {
  std::lock_guard g(mu_);
  const auto writer = writer_of(id);
  if (writer.empty() || !connected_.contains(writer)) return false;
  auto& rows = awaited_[std::string(writer)];
  if (rows.size() >= kAsksPerPeer && !rows.contains(id)) return false;
  rows.insert(id);
  return true;
}

bool PeerRows::relayed(const std::string& id, bool dismissed) {
  std::lock_guard g(mu_);
  auto it = took_.rows.find(id);
  return it != took_.rows.end() && it->second == dismissed;
}

void PeerRows::owe(std::string_view peer, const std::vector<std::string>& ids) {
  std::lock_guard g(mu_);
  auto& owed = peer_locked(peer).owed;
  for (const auto& id : ids)
    if (owed.size() < kAsksPerPeer) owed.insert(id);
}

std::vector<std::string> PeerRows::take(std::string_view peer, std::set<std::string, std::less<>> Peer::*which) {
  std::lock_guard g(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return {};
  auto& ids = p->second.*which;
  std::vector<std::string> out(ids.begin(), ids.end());
  ids.clear();
  return out;
}

std::vector<std::string> PeerRows::take_owed(std::string_view peer) { return take(peer, &Peer::owed); }

void PeerRows::ask(std::string_view peer, const std::string& id) {
  std::lock_guard g(mu_);
  auto& asks = peer_locked(peer).asks;
  if (asks.size() >= kAsksPerPeer) return;
  asks.insert(id);
  if (asked_.size() >= kRowsKnownPerPeer) asked_.erase(asked_.begin());
  asked_.insert_or_assign(id, std::string(peer));
}

std::vector<std::string> PeerRows::take_asks(std::string_view peer) { return take(peer, &Peer::asks); }

std::vector<std::string> lines_read() {
  return {wire::notif_record_kinds.begin(), wire::notif_record_kinds.end()};
}

bool reads_every_line(const std::vector<std::string>& reads) {
  return std::all_of(wire::notif_record_kinds.begin(), wire::notif_record_kinds.end(),
                     [&](std::string_view k) { return std::find(reads.begin(), reads.end(), k) != reads.end(); });
}

PeerRows& peer_rows() {
  static PeerRows rows;
  return rows;
}

}  // namespace qel::brain::notif

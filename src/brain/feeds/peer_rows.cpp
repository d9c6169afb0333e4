/*
 * Keeps, under one mutex, the state by which notice rows are asked for, answered and relayed
 * between this node and its peers. An ask enters the peer's `asks` and `asked_`, gets its times in
 * take_asks, and ends in took, which also measures the peer's pace. Rows owed go the other way:
 * owe, take_owed, then answered or owe_again. No timer runs here: overdue asks move on only when
 * take_asks is called. Methods ending in _locked expect `mu_` to be held; the public ones take it
 * themselves, so they must not be called with it held.
 */
#include "brain/feeds/peer_rows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "wire/mesh/notif_row.hpp"

namespace qel::brain::notif {

// `rows` and `order` hold the same ids. A repeated id keeps its old place, so eviction goes by
// first insertion: with a bound of 2, putting a, b, a, c drops a.
void PeerRows::Known::put(const std::string& id, bool dismissed, std::size_t bound) {
  auto [it, fresh] = rows.try_emplace(id, dismissed);
  if (!fresh) {
    // Dismissal sticks here: a later report of the row as undismissed does not clear it.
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
  // A peer holding the row dismissed satisfies both questions; one holding it undismissed
  // satisfies only the undismissed one, so a dismissal still has to be sent to it.
  return it != p->second.known.rows.end() && (it->second || !dismissed);
}

namespace {
// The node that wrote a row: its id is the writer's key and a number.
std::string_view writer_of(std::string_view id) {
  // "k1:7" gives "k1"; an id without a colon gives an empty view, which awaits_from_writer turns
  // down.
  const auto colon = id.find(':');
  return colon == std::string_view::npos ? std::string_view{} : id.substr(0, colon);
}
}  // namespace

void PeerRows::took(const std::string& id, bool dismissed, std::string_view from) {
  std::lock_guard g(mu_);
  // The state taken last is the one kept; the row keeps its place in the share.
  if (auto it = took_.rows.find(id); it != took_.rows.end())
    it->second = dismissed;
  else
    took_.put(id, dismissed, kRowsKnownPerPeer);
  // The row came, whoever brought it, so it is no longer awaited and its count of passed bounds
  // starts over.
  if (auto w = awaited_.find(writer_of(id)); w != awaited_.end()) w->second.erase(id);
  if (auto m = moved_.find(id); m != moved_.end()) moved_.erase(m);
  auto a = asked_.find(id);
  if (a == asked_.end()) return;
  // The asked peer's answer: how long it took is its pace.
  if (!from.empty() && a->second.peer == from && a->second.sent) {
    const auto took_for = now_locked() - *a->second.sent;
    // The first answer sets the pace; later ones count for a quarter. A pace of 8 s and an answer
    // after 16 s give (8 * 3 + 16) / 4 = 10 s.
    auto [pace, fresh] = pace_.try_emplace(std::string(from), took_for);
    if (!fresh) pace->second = (pace->second * 3 + took_for) / 4;
  }
  // An answer from another peer ends the ask too, but leaves the asked peer's pace alone.
  asked_.erase(a);
}

void PeerRows::connected(std::string_view peer, std::uint64_t conn) {
  std::lock_guard g(mu_);
  connected_.emplace(peer);
  if (auto c = conns_.find(peer); c != conns_.end() && c->second == conn) return;
  // gone erases this entry, so even the same number counts as a new connection after it.
  conns_.insert_or_assign(std::string(peer), conn);
  // A new connection may be a peer that lost its store, or of another build: what it
  // held and what it reads are learnt anew, but for what it said on this connection
  // already. What was asked of it it pushes whole anyway.
  if (auto p = peers_.find(peer); p != peers_.end()) peers_.erase(p);
  for (auto* said : {&listers_, &labelled_})
    if (auto l = said->find(peer); l != said->end() && l->second != conn) said->erase(l);
  // These asks are dropped, not handed to another holder as gone does.
  std::erase_if(asked_, [&](const auto& kv) { return kv.second.peer == peer; });
}

// Takes the first fitting peer in id order. When none fits, nothing is recorded, and the caller
// decides whether the row is asked for again.
bool PeerRows::ask_a_holder_locked(const std::string& id, std::string_view not_of) {
  for (auto& [holder, p] : peers_)
    if (holder != not_of && connected_.contains(holder) && listers_.contains(holder) && p.known.rows.contains(id) &&
        p.asks.size() < kAsksPerPeer) {
      ask_locked(holder, id);
      return true;
    }
  return false;
}

void PeerRows::ask_locked(std::string_view peer, const std::string& id) {
  auto& asks = peer_locked(peer).asks;
  // With the peer's share full the ask is dropped before `asked_` is touched, so no ask is tracked
  // that will never be carried.
  if (asks.size() >= kAsksPerPeer) return;
  asks.insert(id);
  // At the limit the entry with the lowest id goes, not the oldest.
  if (asked_.size() >= kRowsKnownPerPeer && !asked_.contains(id)) asked_.erase(asked_.begin());
  // One entry per row: a new ask replaces the former one, its peer and its times. Without times it
  // cannot fall overdue until take_asks sends it.
  asked_.insert_or_assign(id, Asked{std::string(peer), std::nullopt, std::nullopt});
}

PeerRows::Clock::duration PeerRows::bound_locked(std::string_view peer) const {
  auto p = pace_.find(peer);
  const Clock::duration pace = p != pace_.end() ? p->second : period_;
  // With the period of 15 s and no measured pace, 4 * 15 = 60 s is raised to 120 s; a pace of 50 s
  // gives 200 s; one of 90 s gives 360 s, cut to 300 s.
  return std::clamp<Clock::duration>(kAskBoundPaces * pace, kAskBoundMin, kAskBoundMax);
}

PeerRows::Clock::duration PeerRows::bound_locked(std::string_view peer, const std::string& id) const {
  auto b = bound_locked(peer);
  // Each bound an ask of the row passed doubles the next: on a link that takes long for
  // every row, the row is not asked again and again, each answer whole.
  if (auto m = moved_.find(id); m != moved_.end())
    for (int i = 0; i < m->second && b < kAskBoundMax; ++i) b *= 2;
  // The last doubling can overshoot: 120 s becomes 240 s after one passed bound, and 480 s after
  // two, cut here to 300 s. The loop stops at the maximum, so a large count cannot overflow the
  // duration.
  return std::min<Clock::duration>(b, kAskBoundMax);
}

void PeerRows::move_overdue_locked() {
  const auto now = now_locked();
  // Collected first and handled afterwards, since asking again changes `asked_`, which must not
  // happen while it is being walked.
  std::vector<std::pair<std::string, std::string>> overdue;  // id, the peer asked
  for (const auto& [id, a] : asked_)
    if (a.due && *a.due <= now) overdue.emplace_back(id, a.peer);
  for (auto& [writer, rows] : awaited_)
    for (auto r = rows.begin(); r != rows.end();)
      if (r->second <= now) {
        // The writer stands as the silent peer here, so another holder is tried before it.
        overdue.emplace_back(r->first, writer);
        r = rows.erase(r);
      } else {
        ++r;
      }
  for (const auto& [id, silent] : overdue) {
    asked_.erase(id);
    if (moved_.size() >= kRowsKnownPerPeer && !moved_.contains(id)) moved_.erase(moved_.begin());
    // Counted before the row is asked again, so the next ask already gets the longer bound.
    ++moved_[id];
    if (ask_a_holder_locked(id, silent)) continue;
    // None other holds it: the same one again, whose ask may have been lost.
    auto p = peers_.find(silent);
    // The silent peer must still be connected, read lists and be known to hold the row; otherwise
    // the row is left unasked.
    if (p != peers_.end() && connected_.contains(silent) && listers_.contains(silent) && p->second.known.rows.contains(id))
      ask_locked(silent, id);
  }
}

// Forgets the connection and hands what was awaited from or asked of the peer to other holders at
// once. The bounds these rows passed are not raised, since the peer left rather than stayed
// silent. What it was known to hold stays until connected sees a new connection.
void PeerRows::gone(std::string_view peer) {
  std::lock_guard g(mu_);
  if (auto c = connected_.find(peer); c != connected_.end()) connected_.erase(c);
  for (auto* said : {&listers_, &labelled_, &conns_})
    if (auto l = said->find(peer); l != said->end()) said->erase(l);
  std::vector<std::string> again;
  if (auto w = awaited_.find(peer); w != awaited_.end()) {
    for (const auto& [id, _] : w->second) again.push_back(id);
    awaited_.erase(w);
  }
  for (auto a = asked_.begin(); a != asked_.end();)
    if (a->second.peer == peer) {
      again.push_back(a->first);
      a = asked_.erase(a);
    } else {
      ++a;
    }
  // Runs after the loops above because it adds to `asked_`. A row that no other peer can be asked
  // for is dropped from tracking.
  for (const auto& id : again) ask_a_holder_locked(id, peer);
}

bool PeerRows::asked_elsewhere(std::string_view peer, const std::string& id) {
  std::lock_guard g(mu_);
  auto a = asked_.find(id);
  return a != asked_.end() && a->second.peer != peer && connected_.contains(a->second.peer);
}

void PeerRows::reads_lists(std::string_view peer, std::uint64_t conn) {
  std::lock_guard g(mu_);
  listers_.insert_or_assign(std::string(peer), conn);
}

void PeerRows::heard_label(std::string_view peer, std::uint64_t conn, bool reads) {
  {
    // The lock ends with this block, before the notify, so a woken waiter need not wait for this
    // thread to let go of it.
    std::lock_guard g(mu_);
    labelled_.insert_or_assign(std::string(peer), conn);
    if (reads)
      listers_.insert_or_assign(std::string(peer), conn);
    else if (auto l = listers_.find(peer); l != listers_.end())
      listers_.erase(l);
    if (auto p = peers_.find(peer); reads && p != peers_.end()) {
      // The set is emptied as it is taken, so each row is considered once. A row already asked of
      // another connected peer is passed over.
      for (const auto& id : std::exchange(p->second.unasked, {})) {
        auto a = asked_.find(id);
        if (a == asked_.end() || a->second.peer == peer || !connected_.contains(a->second.peer)) ask_locked(peer, id);
      }
    }
  }
  label_cv_.notify_all();
}

void PeerRows::lacks_listed(std::string_view peer, const std::string& id) {
  std::lock_guard g(mu_);
  auto& unasked = peer_locked(peer).unasked;
  if (unasked.size() < kAsksPerPeer) unasked.insert(id);
}

bool PeerRows::await_label(std::string_view peer, std::uint64_t conn, std::chrono::steady_clock::time_point until) {
  std::unique_lock g(mu_);
  // The wait releases `mu_`, so heard_label can get in. A label from an earlier connection does
  // not satisfy the test; one that already came returns at once.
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
  // The first deadline stands: being listed again by others does not extend the wait, only bytes
  // from the writer do, through moving.
  if (rows.contains(id)) return true;
  if (rows.size() >= kAsksPerPeer) return false;
  // The writer sends its rows unasked, each as it can: on a thin link, behind others.
  rows.emplace(id, now_locked() + kAwaitBound);
  return true;
}

bool PeerRows::relayed(const std::string& id, bool dismissed) {
  std::lock_guard g(mu_);
  auto it = took_.rows.find(id);
  // The state must match exactly, unlike in holds: a row dismissed here since it was taken no
  // longer counts as relayed.
  return it != took_.rows.end() && it->second == dismissed;
}

void PeerRows::owe(std::string_view peer, const std::vector<std::string>& ids) {
  std::lock_guard g(mu_);
  auto& p = peer_locked(peer);
  // A row on its way to the peer already is not sent twice for an ask that came again.
  for (const auto& id : ids)
    if (p.owed.size() < kAsksPerPeer && !p.answering.contains(id)) p.owed.insert(id);
}

void PeerRows::answered(std::string_view peer, const std::vector<std::string>& ids) {
  std::lock_guard g(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return;
  for (const auto& id : ids)
    if (auto a = p->second.answering.find(id); a != p->second.answering.end()) p->second.answering.erase(a);
}

void PeerRows::owe_again(std::string_view peer, const std::vector<std::string>& ids) {
  // Must come before owe, which skips ids still marked as being answered. Each call locks for
  // itself, so `mu_` is free between them.
  answered(peer, ids);
  owe(peer, ids);
}

std::vector<std::string> PeerRows::take_owed(std::string_view peer) {
  std::lock_guard g(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return {};
  std::vector<std::string> out(p->second.owed.begin(), p->second.owed.end());
  // Until answered or owe_again clears these marks, or a new connection drops the peer's record,
  // further asks for the same rows are ignored.
  p->second.answering.insert(p->second.owed.begin(), p->second.owed.end());
  p->second.owed.clear();
  return out;
}

void PeerRows::ask(std::string_view peer, const std::string& id) {
  std::lock_guard g(mu_);
  ask_locked(peer, id);
}

std::vector<std::string> PeerRows::take_asks(std::string_view peer) {
  std::lock_guard g(mu_);
  // Done before the asks are read, so an overdue row that moves to this peer goes out in this
  // batch.
  move_overdue_locked();
  auto p = peers_.find(peer);
  if (p == peers_.end()) return {};
  std::vector<std::string> out(p->second.asks.begin(), p->second.asks.end());
  p->second.asks.clear();
  const auto now = now_locked();
  for (const auto& id : out)
    if (auto a = asked_.find(id); a != asked_.end() && a->second.peer == peer) {
      a->second.sent = now;
      // The bound counts from the moment of sending, not from when the row was asked for. An entry
      // that names another peer keeps its own times.
      a->second.due = now + bound_locked(peer, id);
    }
  return out;
}

void PeerRows::asks_back(std::string_view peer, const std::vector<std::string>& ids) {
  std::lock_guard g(mu_);
  auto& asks = peer_locked(peer).asks;
  for (const auto& id : ids) {
    auto a = asked_.find(id);
    // Asked of another since, or come: it is not this peer's to carry.
    if (a == asked_.end() || a->second.peer != peer) continue;
    // With its times cleared, the wait for the next push counts neither toward the peer's pace nor
    // toward the bound.
    a->second.sent.reset();
    a->second.due.reset();
    if (asks.size() < kAsksPerPeer) asks.insert(id);
  }
}

void PeerRows::moving(std::string_view peer) {
  std::lock_guard g(mu_);
  const auto now = now_locked();
  // Only asks already sent have a due time to extend, and max keeps it from moving earlier. With a
  // bound of 120 s, bytes arriving 100 s after sending move the due time to 220 s; `sent` stays,
  // so the pace still measures the whole wait.
  for (auto& [id, a] : asked_)
    if (a.peer == peer && a.due) a.due = std::max(*a.due, now + bound_locked(peer, id));
  if (auto w = awaited_.find(peer); w != awaited_.end())
    for (auto& [_, due] : w->second) due = std::max(due, now + kAwaitBound);
}

PeerRows::Clock::duration PeerRows::ask_bound(std::string_view peer) {
  std::lock_guard g(mu_);
  return bound_locked(peer);
}

void PeerRows::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard g(mu_);
  // An empty function brings the steady clock back. The function is called with `mu_` held, so it
  // must not call into this object.
  now_ = std::move(now);
}

void PeerRows::set_push_period(Clock::duration period) {
  std::lock_guard g(mu_);
  period_ = period;
}

PeerRows::Clock::duration PeerRows::push_period() {
  std::lock_guard g(mu_);
  return period_;
}

void PeerRows::relay_later(std::string_view peer, const std::string& id, Clock::duration turn) {
  std::lock_guard g(mu_);
  auto& relays = peer_locked(peer).relays;
  // The turn is fixed when the row is first met; meeting it again does not put it off.
  if (relays.contains(id) || relays.size() >= kAsksPerPeer) return;
  relays.emplace(id, now_locked() + turn);
}

std::vector<std::string> PeerRows::take_relays_due(std::string_view peer) {
  std::lock_guard g(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return {};
  const auto now = now_locked();
  std::vector<std::string> out;
  for (auto r = p->second.relays.begin(); r != p->second.relays.end();) {
    // A row the peer has shown it holds is dropped even before its turn. Only the id counts, not
    // whether it is dismissed.
    const bool held = p->second.known.rows.contains(r->first);
    if (!held && r->second > now) {
      ++r;
      continue;
    }
    if (!held) out.push_back(r->first);
    r = p->second.relays.erase(r);
  }
  return out;
}

bool PeerRows::answers_due(std::string_view peer) {
  std::lock_guard g(mu_);
  auto p = peers_.find(peer);
  if (p == peers_.end()) return false;
  if (!p->second.owed.empty()) return true;
  const auto now = now_locked();
  // Does not look at what the peer holds, so this can be true while take_relays_due then returns
  // nothing.
  return std::any_of(p->second.relays.begin(), p->second.relays.end(), [&](const auto& r) { return r.second <= now; });
}

std::vector<std::string> lines_read() {
  return {wire::notif_record_kinds.begin(), wire::notif_record_kinds.end()};
}

bool reads_every_line(const std::vector<std::string>& reads) {
  // Further kinds in `reads` do no harm, so a peer that reads more than this build still passes.
  return std::all_of(wire::notif_record_kinds.begin(), wire::notif_record_kinds.end(),
                     [&](std::string_view k) { return std::find(reads.begin(), reads.end(), k) != reads.end(); });
}

std::chrono::steady_clock::duration relay_turn(std::string_view self, std::string_view peer, std::string_view writer,
                                               const std::vector<std::string>& members,
                                               std::chrono::steady_clock::duration step) {
  // An order of the members for this peer, the same on every member whatever its build:
  // by the FNV-1a hash of the peer's id and each member's.
  const auto fnv = [](std::string_view a, std::string_view b) {
    std::uint64_t h = 14695981039346656037ull;
    for (auto part : {a, std::string_view("/"), b})
      for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
    // Unsigned arithmetic wraps the same way everywhere, and the "/" keeps the pairs "ab", "c" and
    // "a", "bc" apart.
    return h;
  };
  std::vector<std::pair<std::uint64_t, std::string_view>> order;
  for (const auto& m : members)
    if (m != peer && m != writer) order.emplace_back(fnv(peer, m), m);
  // Sorting makes the order independent of how `members` is arranged; equal hashes fall back to
  // the id.
  std::sort(order.begin(), order.end());
  std::size_t place = 0;
  while (place < order.size() && order[place].second != self) ++place;
  // A node that is not in the order takes the first turn instead of one past the end.
  if (place == order.size()) place = 0;
  // The first place waits one step, not zero: with a step of 15 s, the third place waits 45 s.
  return step * static_cast<long>(place + 1);
}

PeerRows& peer_rows() {
  // Built on the first call, which the language makes safe when threads race for it.
  static PeerRows rows;
  return rows;
}

}  // namespace qel::brain::notif

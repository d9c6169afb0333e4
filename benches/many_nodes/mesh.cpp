#include "mesh.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qel::bench::many_nodes {

bool Mesh::dial(Node& from, Node& to) {
  ++from.c.dials;
  if (!to.alive) return false;
  const auto [a, b] = key(from.idx, to.idx);
  // One connection serves a pair in both directions, so a repeated dial succeeds without another
  // exchange or event for the acceptor.
  if (conn_.get(a, b)) return true;
  conn_.set(a, b, true);
  ++new_conns;
  std::uint64_t id = 0;
  if (from.whole || to.whole) {
    id = next_conn_++;
    ids_[{a, b}] = id;
    ends_[id] = End{a, b, false};
  }
  // The rosters are merged before the acceptor's event is queued, so by the time it handles the
  // connection it already holds the dialer's rows.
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

qel::Result<void, IoError> Mesh::send(Node& from, std::uint64_t conn, std::string_view payload) {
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
      // Until the next rebuild, batches are judged by this view, so a member merged later in the
      // same tick is not seen before the next one.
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
  // The receiver's work ran inside the sender's call, so its time is moved from one account to the
  // other and the sum stays the same.
  from.c.cpu -= dt;
  to.c.cpu += dt;
  return {};
}

void Mesh::kill(Node& n) {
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
      // The end is marked dead rather than erased, so a survivor's sends still succeed until the
      // timeout. Dropping the pair's id lets a later connection get a new one.
      ends_[id].dead = true;
      ids_.erase(it);
    }
    lost_.push_back(Lost{clock_.ms() + kIdleMs, j, n.idx, id});
  }
}

void Mesh::time_out() {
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

std::size_t Mesh::join(Node& s, Node& j, std::uint32_t now) {
  // The seed node's own row must be recorded before the view is read, or the joiner might not be
  // handed the node it joined through.
  s.roster.record_member(kSubnet, s.id, "host-" + std::to_string(s.idx), "m-" + std::to_string(s.idx),
                         address_of(s.id), std::to_string(now),
                         std::max<std::uint64_t>(1, s.roster.max_lease_epoch(s.id)));
  auto view = s.roster.for_subnet(kSubnet);
  auto rows = sp::fit_roster({std::move(view.members), std::move(view.tombstones)}, s.id, pw::kMaxFrame,
                             pw::seed_row_costs());
  const auto seed = s.subnets.subnets[0].seed();
  const auto frame = pw::encode_seed(*seed, 1, rows.members, rows.tombstones, std::nullopt, std::nullopt);
  if (frame.size() > pw::kMaxFrame) std::abort();  // the reader's limit
  // The joiner merges what the decoder returns, not the rows that were fitted, so the join passes
  // through the real pairing frame.
  auto decoded = pw::decode_pairing_frame(frame);
  if (!decoded || !std::holds_alternative<pw::Seed>(*decoded)) std::abort();
  const auto& got = std::get<pw::Seed>(*decoded);
  if (j.whole) {
    qel::net::pairing::merge_received_roster(j.roster, kSubnet, got.roster, got.tombstones, got.epoch);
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

// The id must belong to a node of the run and the stamp must be a decimal number, since at() and
// stoul() throw otherwise. The lease is narrowed to one byte.
CRow Mesh::crow(const RosterEntry& m, std::uint32_t place) const {
  return CRow{static_cast<std::uint32_t>(by_id.at(m.pubkey_hex)), static_cast<std::uint32_t>(std::stoul(m.last_seen)),
              place, static_cast<std::uint8_t>(m.lease_epoch)};
}

const std::vector<CRow>& Mesh::rows_of(Offer& o) const {
  if (!o.has_rows) {
    std::uint32_t place = 0;
    for (const auto& m : o.payload->members) o.rows.push_back(crow(m, place++));
    o.has_rows = true;
  }
  return o.rows;
}

RosterPayload Mesh::payload_of(std::vector<CRow> rows) const {
  // Sorts the by-value copy, so the caller's rows keep their order.
  by_place(rows);
  RosterPayload p;
  p.members.reserve(rows.size());
  for (const auto& r : rows) p.members.push_back(row_of(r.idx, nodes[r.idx]->id, r.stamp, r.lease));
  return p;
}

const std::vector<std::uint8_t>& Mesh::frame_of(Offer& o) const {
  if (o.frame.empty()) {
    o.frame = sp::encode_roster(payload_of(o.rows));
    if (o.frame.size() != o.bytes) std::abort();  // the costs are encode_roster's
  }
  return o.frame;
}

// The acceptor merges the dialer's rows before it builds its reply, and the reply is cut to what
// the dialer lacks. If the dialer shows a row at lease 2, an acceptor holding 3 sends its own
// back, while one holding 1 moves up to 2 and leaves the row out.
void Mesh::exchange(Node& dialer, Node& acceptor) {
  Offer d = offer(dialer, nullptr);
  deliver(acceptor, dialer, d);
  Offer a = offer(acceptor, o_.untailored ? nullptr : &d);
  deliver(dialer, acceptor, a);
}

Offer Mesh::offer(Node& n, Offer* shown) {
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
    // A reply is cut to one peer's offer, so only unprompted offers are kept for reuse.
    if (!shown && !o_.before) {
      n.offer_key = cache_key;
      n.offer_rows = *out.payload;
      n.offer_frame = out.frame;
    }
    return out;
  }
  n.compact->record_own(now, next_seq);
  // An unreadable offer was never merged, so its rows must not be treated as held by this node.
  const std::vector<CRow>* peer = shown && readable(*shown) ? &rows_of(*shown) : nullptr;
  out.rows = n.compact->fit(limit, peer, marks_);
  out.has_rows = true;
  out.bytes = costs_.fixed;
  for (const auto& r : out.rows) out.bytes += costs_.row[r.idx];
  if (o_.verify && ++offers_ % o_.verify == 0) verify(n, peer, out.rows, limit);
  return out;
}

void Mesh::verify(Node& n, const std::vector<CRow>* shown, const std::vector<CRow>& got, std::size_t limit) {
  RosterPayload held = payload_of(n.compact->all());
  auto want = shown ? sp::fit_reply(std::move(held), payload_of(*shown), n.id, limit)
                    : sp::fit_roster(std::move(held), n.id, limit);
  std::vector<CRow> rows, mine = got;
  // same_rows() ignores the place, so 0 will do; the two lists are compared position by position
  // in roster order.
  for (const auto& m : want.members) rows.push_back(crow(m, 0));
  by_place(mine);
  if (!same_rows(rows, mine)) {
    std::fprintf(stderr, "node %zu: its offer of %zu rows differs from fit_roster's %zu\n", n.idx, got.size(),
                 rows.size());
    std::exit(3);
  }
  ++verified_;
}

void Mesh::deliver(Node& to, Node& from, Offer& o) {
  // Counted before the size check, so a refused frame still costs its sender.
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
  // The row count and lease sum together reveal a change: 100 rows summing to 100 become 101 when
  // one lease rises from 1 to 2. An exchange that brings nothing new leaves the version alone, and
  // with it the cached offer and view.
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

std::uint64_t Mesh::lease_sum(const qel::store::RosterStore& r) {
  std::uint64_t s = 0;
  for (const auto& m : r.members) s += m.lease_epoch;
  return s;
}

qel::Result<void, IoError> NodeRound::send_one_shot(std::uint64_t conn_id, std::string_view payload) {
  return mesh_.send(n_, conn_id, payload);
}

// The dial finishes within this call, but its outcome is reported only as an event. An address
// without an id, an unknown id and a dead node all become dial-failed, while the call itself
// returns success.
qel::Result<void, IoError> NodeRound::dial_submit(const pj::JsonValue& addr) {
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

qel::Result<NetPresenceEvent, IoError> NodeRound::next_event(RoundClock::time_point) {
  // Nothing can arrive while the caller waits, so an empty queue reports a timeout at once,
  // whatever the deadline.
  if (n_.events.empty()) return std::unexpected(qel::platform::io_error(IoKind::TimedOut, "timed out"));
  auto e = std::move(n_.events.front());
  n_.events.pop_front();
  return e;
}

qel::Result<void, IoError> NodeRound::serve_jobs(std::uint64_t conn_id, const std::string&, const std::string& subnet) {
  auto payload = qel::brain::pump::registry_payload(n_.advert, subnet, [](std::string_view) { return true; });
  // With nothing to advertise no stream is opened, so none is counted.
  if (payload.empty()) return {};
  return send_one_shot(conn_id, payload);
}

// Never comes back empty: without a roster address it builds one from the peer's id, and the dial
// then decides whether that node can be reached.
Resolved NodeRound::resolve(const std::string& peer) {
  if (const auto* m = n_.roster.find_member(kSubnet, peer); m && m->address)
    return {*m->address, AddressStage::Roster};
  return {address_of(peer), AddressStage::Discovery};
}

}  // namespace qel::bench::many_nodes

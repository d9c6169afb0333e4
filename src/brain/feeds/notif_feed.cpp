#include "brain/feeds/notif_feed.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <functional>

#include "brain/dispatch/feed.hpp"
#include "brain/feeds/peer_admission.hpp"
#include "brain/feeds/peer_rows.hpp"
#include "client/brain_requests.hpp"
#include "client/notif/notif_post.hpp"
#include "platform/clock.hpp"
#include "platform/memory.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain::notif {

namespace ns = store::notif_store;

store::NotifRow to_store_row(const wire::NotifRow& r) {
  store::NotifRow s;
  s.notif_id = r.notif_id;
  s.subnet = r.subnet;
  s.kind = r.kind;
  s.from_id = r.from_id;
  s.to_id = r.to_id;
  s.body = r.body;
  s.created_ms = static_cast<std::int64_t>(r.created_ms);
  s.dismissed = r.dismissed;
  s.seen = r.seen;
  s.last_surfaced_ms = static_cast<std::int64_t>(r.last_surfaced_ms);
  s.scope = r.scope == wire::NotifScope::Node ? store::NotifScope::Node : store::NotifScope::Subnet;
  s.coalesce_key = r.coalesce_key;
  if (r.expires_ms) s.expires_ms = static_cast<std::int64_t>(*r.expires_ms);
  return s;
}

wire::NotifRow to_wire_row(const store::NotifRow& s) { return to_wire_row(s, s.body); }

wire::NotifRow to_wire_row(const store::NotifRow& s, std::string body) {
  // Times before the epoch travel as 0.
  auto ms = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  wire::NotifRow r;
  r.notif_id = s.notif_id;
  r.subnet = s.subnet;
  r.kind = s.kind;
  r.from_id = s.from_id;
  r.to_id = s.to_id;
  r.body = std::move(body);
  r.created_ms = ms(s.created_ms);
  r.dismissed = s.dismissed;
  r.seen = s.seen;
  r.last_surfaced_ms = ms(s.last_surfaced_ms);
  r.scope = s.scope == store::NotifScope::Node ? wire::NotifScope::Node : wire::NotifScope::Subnet;
  r.coalesce_key = s.coalesce_key;
  if (s.expires_ms) r.expires_ms = ms(*s.expires_ms);
  return r;
}

std::optional<PushLine> push_line(const store::NotifRow& row, const Unsendable& unsendable) {
  return push_line(store::NotifRow(row), unsendable);
}

std::optional<PushLine> push_line(store::NotifRow&& row, const Unsendable& unsendable) {
  if (row.scope == store::NotifScope::Node) return std::nullopt;
  // The body moves into the record: a row is held once while its line is made.
  auto wire_row = to_wire_row(row, std::move(row.body));
  auto line = wire::ndjson::encode_notif_record(wire::NotifRecord{wire::notif::Row{std::move(wire_row)}});
  if (wire::first_record_too_large(line)) {
    if (unsendable) unsendable(row.notif_id, line.size());
    return std::nullopt;
  }
  return PushLine{row.notif_id, std::move(line), row.dismissed};
}

qel::Result<std::string, std::string> push_payload(ns::NotifStore& db, std::string_view subnet) {
  auto rows = ns::list_all(db, subnet);
  if (!rows) return std::unexpected("notif list: " + rows.error().text());
  std::string out;
  for (const auto& row : *rows)
    if (auto l = push_line(row, nullptr)) out += l->line;
  return out;
}

std::size_t page_length(const std::vector<PushLine>& lines, std::size_t from) {
  std::size_t bytes = 0, n = 0;
  for (std::size_t i = from; i < lines.size(); ++i, ++n) {
    if (n > 0 && bytes + lines[i].line.size() > kPushPageMax) break;
    bytes += lines[i].line.size();
  }
  return n;
}

namespace {

// A seat is taken for a peer and a kind: a push of the whole set (a new connection's) or
// of what was written since.
struct SeatFor {
  std::string peer;
  bool whole = false;
  auto operator<=>(const SeatFor&) const = default;
};

class PageSeats {
 public:
  bool try_take(const SeatFor& who) {
    std::lock_guard g(mu_);
    if (!free_for_locked(who)) return false;
    take_locked(who);
    return true;
  }
  // Waits while seats come back; false once none came back for `wait`.
  bool take(const SeatFor& who, std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    ++waiting_;
    while (!free_for_locked(who)) {
      const auto seen = returned_;
      if (!came_back_.wait_for(l, wait, [&] { return returned_ != seen; })) {
        --waiting_;
        return false;
      }
    }
    --waiting_;
    take_locked(who);
    return true;
  }
  void give_back(const SeatFor& who) {
    {
      std::lock_guard g(mu_);
      --held_;
      --of_kind_[who.whole];
      ++returned_;
      if (!who.peer.empty()) by_peer_.erase(who);
    }
    came_back_.notify_all();
  }
  std::pair<std::size_t, std::size_t> now() {
    std::lock_guard g(mu_);
    return {held_, waiting_};
  }

 private:
  // Each kind holds kPagesHeldMax at most and both one more: what was written since
  // never waits behind whole sets' pages. A peer holds one seat of a kind at most, so a
  // slow one leaves the others theirs.
  bool free_for_locked(const SeatFor& who) const {
    return held_ < kPagesHeldMax + 1 && of_kind_[who.whole] < kPagesHeldMax &&
           (who.peer.empty() || !by_peer_.contains(who));
  }
  void take_locked(const SeatFor& who) {
    ++held_;
    ++of_kind_[who.whole];
    if (!who.peer.empty()) by_peer_.insert(who);
  }

  std::mutex mu_;
  std::condition_variable came_back_;
  std::size_t held_ = 0, waiting_ = 0;
  std::size_t of_kind_[2] = {0, 0};
  std::uint64_t returned_ = 0;
  std::set<SeatFor> by_peer_;
};

PageSeats& page_seats() {
  static PageSeats seats;
  return seats;
}

// A push's page seat, given back when it goes.
class PageSeat {
 public:
  PageSeat(std::string_view peer, bool whole) : who_{std::string(peer), whole} {}
  PageSeat(const PageSeat&) = delete;
  PageSeat& operator=(const PageSeat&) = delete;
  ~PageSeat() { give_back(); }
  bool held() const { return held_; }
  bool try_take() { return held_ = page_seats().try_take(who_); }
  bool take(std::chrono::milliseconds wait) { return held_ = page_seats().take(who_, wait); }
  void give_back() {
    if (held_) page_seats().give_back(who_);
    held_ = false;
  }

 private:
  const SeatFor who_;
  bool held_ = false;
};

// The page of `lines[from, from + n)`, its shortest line first; each line's text is let
// go once in the page, so a page is held about once.
std::string page_of(std::vector<PushLine>& lines, std::size_t from, std::size_t n) {
  std::size_t shortest = from, bytes = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    bytes += lines[i].line.size();
    if (lines[i].line.size() < lines[shortest].line.size()) shortest = i;
  }
  std::string page;
  page.reserve(bytes);
  page += lines[shortest].line;
  std::string().swap(lines[shortest].line);
  for (std::size_t i = from; i < from + n; ++i)
    if (i != shortest) {
      page += lines[i].line;
      std::string().swap(lines[i].line);
    }
  return page;
}

platform::IoError store_error(const std::string& what) {
  return platform::io_error(platform::IoKind::Other, "notif list: " + what);
}

// Takes the push's page seat unless it holds it: waits while others give theirs back.
qel::Result<void, platform::IoError> seat_up(PageSeat& seat) {
  if (seat.held() || seat.try_take() || seat.take(kPageSeatWait)) return {};
  return std::unexpected(platform::io_error(
      platform::IoKind::TimedOut, "no page of notices could be read for " + std::to_string(kPageSeatWait.count()) +
                                      " s: the " + std::to_string(kPagesHeldMax) +
                                      " this node holds at once were all on their way to other peers"));
}

// What a push tells the peer beside the rows: those it relays as a list, and the ones
// the peer asked for, whole.
struct PushTail {
  wire::notif::Held held;
  std::vector<std::string> owed;
};

// Sends `lines` from `done` on in pages, all of them unless `more` rows are still to
// be read (a page that does not fill waits for them); `peer`, when known, is then known
// to hold each row that went.
qel::Result<void, platform::IoError> send_pages(std::vector<PushLine>& lines, std::size_t& done, bool more,
                                                const SendPage& send, std::string_view peer, PushReport& report) {
  while (done < lines.size()) {
    const auto n = page_length(lines, done);
    if (done + n == lines.size() && more) break;
    const auto page = page_of(lines, done, n);
    if (auto r = send(page); !r) return r;
    if (!peer.empty())
      for (std::size_t i = done; i < done + n; ++i)
        if (!lines[i].notif_id.empty()) peer_rows().heard(peer, lines[i].notif_id, lines[i].dismissed);
    done += n;
    ++report.pages;
    report.bytes += page.size();
  }
  return {};
}

// This node's asks of `peer` while a push carries them: given back for the next push
// unless the page that carried them went.
class AsksOut {
 public:
  AsksOut(std::string_view peer, bool lists)
      : peer_(peer), ids_(lists ? peer_rows().take_asks(peer) : std::vector<std::string>{}) {}
  AsksOut(const AsksOut&) = delete;
  AsksOut& operator=(const AsksOut&) = delete;
  ~AsksOut() {
    if (!ids_.empty()) peer_rows().asks_back(peer_, ids_);
  }
  const std::vector<std::string>& ids() const { return ids_; }
  void went() { ids_.clear(); }

 private:
  std::string peer_;
  std::vector<std::string> ids_;
};

// The rows a push took to answer `peer` with: on their way until it ends; what did not
// go is owed again, for the next push.
class OwedOut {
 public:
  OwedOut(std::string_view peer, const std::vector<std::string>& ids) : peer_(peer), ids_(ids) {}
  OwedOut(const OwedOut&) = delete;
  OwedOut& operator=(const OwedOut&) = delete;
  ~OwedOut() {
    if (ids_.empty()) return;
    if (went_)
      peer_rows().answered(peer_, ids_);
    else
      peer_rows().owe_again(peer_, ids_);
  }
  void went() { went_ = true; }

 private:
  std::string peer_;
  const std::vector<std::string>& ids_;
  bool went_ = false;
};

// The rows the peer asked for, and those whose turn to be relayed to it came, whole;
// then the list of the relayed ones and this node's own asks (to a peer that reads
// `lists`), a page at a time. Asks that did not go are asked again on the next push.
qel::Result<void, platform::IoError> send_tail(ns::NotifStore& db, std::string_view peer, bool lists, PushTail& tail,
                                               const SendPage& send, const Unsendable& unsendable, PageSeat& seat,
                                               PushReport& report) {
  AsksOut asks(peer, lists);
  std::vector<PushLine> lines;
  std::size_t done = 0, bytes = 0;
  for (const auto& id : tail.owed) {
    if (auto up = seat_up(seat); !up) return up;
    auto row = ns::get(db, id);
    if (!row) return std::unexpected(store_error(row.error().text()));
    if (!*row) continue;
    if (auto l = push_line(std::move(**row), unsendable)) {
      bytes += l->line.size();
      lines.push_back(std::move(*l));
    }
    if (bytes < kPushPageMax) continue;
    if (auto r = send_pages(lines, done, false, send, peer, report); !r) return r;
    lines.clear();
    done = bytes = 0;
  }
  if (lists && !tail.held.ids.empty())
    lines.push_back({"", wire::ndjson::encode_notif_record(wire::NotifRecord{std::move(tail.held)})});
  if (!asks.ids().empty())
    lines.push_back({"", wire::ndjson::encode_notif_record(wire::NotifRecord{wire::notif::Want{asks.ids()}})});
  auto r = send_pages(lines, done, false, send, peer, report);
  if (r) asks.went();
  return r;
}

// How long this node waits before it relays a row taken from another member to a peer
// that reads no lists: its turn among the subnet's members for that peer, a step each,
// a step being what the peer takes to pass the row on once it holds it (its push
// period and half again, and a little).
std::chrono::steady_clock::duration relay_wait(std::string_view subnet, std::string_view peer,
                                               std::string_view id) {
  static const std::string self = client::self_node_id_hex();
  const auto step = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(4),
                                                                  peer_rows().push_period() * 3 / 2 + std::chrono::seconds(2));
  std::vector<std::string> members;
  const auto view = feeds::shared_membership_view();
  if (view && view->live)
    for (const auto& [s, node] : *view->live)
      if (s == subnet) members.push_back(node);
  const auto colon = id.find(':');
  const auto writer = colon == std::string_view::npos ? std::string_view{} : id.substr(0, colon);
  return relay_turn(self, peer, writer, members, step);
}

}  // namespace

qel::Result<PushReport, platform::IoError> push_rows(ns::NotifStore& db, std::string_view subnet, std::uint64_t conn_id,
                                                    PushLedger& ledger, const SendPage& send,
                                                    const Unsendable& unsendable, std::string_view peer,
                                                    bool answers) {
  PushReport report;
  std::int64_t read_upto = ledger.start(conn_id);
  report.whole = ledger.whole();
  // Lines read and not yet sent, in the order of their rows' writes; `done` of them went.
  // The ledger moves only once all went: a page that fails sends the whole next time.
  std::vector<PushLine> pending;
  std::size_t done = 0;
  // The rows a peer asked for go on a whole set's kind of seat: a peer's seat of the
  // other kind is for what was written since, which never waits behind them.
  PageSeat seat(peer, report.whole || (answers && !peer.empty()));
  PushTail tail;
  if (!peer.empty() && answers) tail.owed = peer_rows().take_owed(peer);
  OwedOut owed(peer, tail.owed);
  // A peer not known to read lists is sent rows whole, and no list: a relayed one once
  // its turn came (see relay_wait).
  const bool lists = !peer.empty() && peer_rows().lists_to(peer);
  // To one that reads lists, a whole set (a new connection's, or one begun again) is a
  // list: the peer asks for what it lacks, so a peer that holds the store already,
  // after a restart of either side, is sent none of it again.
  const bool listed_whole = lists && (report.whole || ledger.listing());
  // A listed whole set reads as many rows a push as the peer can ask for at once
  // (each row counts 256 bytes or more toward a read's budget).
  const std::size_t budget = listed_whole ? kListedPerPush * 256 : kPushPageMax;
  bool listing_left = false;
  for (bool more = true;;) {
    if (more) {
      if (!seat.held() && !seat.try_take()) {
        // With nothing written since, there is nothing to wait for.
        auto top = ns::last_write(db);
        if (!top) return std::unexpected(store_error(top.error().text()));
        if (std::min(*top, ledger.through()) <= read_upto && done == pending.size()) break;
        if (auto up = seat_up(seat); !up) return std::unexpected(up.error());
      }
      // A row the peer holds goes not at all, and one taken as it was from another member
      // goes to this one as a list entry (its writer sends it to each member it reaches,
      // and one that lacks it asks): the bodies of neither are read.
      const auto whole_row = [&](const store::NotifRow& row) {
        return peer.empty() || (!peer_rows().holds(peer, row.notif_id, row.dismissed) &&
                                (row.scope == store::NotifScope::Node ||
                                 (!listed_whole && !peer_rows().relayed(row.notif_id, row.dismissed))));
      };
      auto changes = ns::changed_since(db, subnet, read_upto, budget, whole_row, ledger.through());
      if (!changes) return std::unexpected(store_error(changes.error().text()));
      report.rows_read += changes->read;
      read_upto = changes->upto;
      more = changes->more;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
      done = 0;
      for (std::size_t i = 0; i < changes->rows.size(); ++i) {
        auto& row = changes->rows[i];
        if (!peer.empty() && peer_rows().holds(peer, row.notif_id, row.dismissed)) continue;
        if (changes->bodiless[i]) {
          if (!lists) {
            peer_rows().relay_later(peer, row.notif_id, relay_wait(subnet, peer, row.notif_id));
            continue;
          }
          tail.held.ids.push_back(row.notif_id);
          if (row.dismissed) tail.held.dismissed.push_back(row.notif_id);
          continue;
        }
        if (auto l = push_line(std::move(row), unsendable)) pending.push_back(std::move(*l));
      }
      // Listed as far as the peer asks at once: the rest on the next push.
      if (listed_whole && more && tail.held.ids.size() >= kListedPerPush) listing_left = std::exchange(more, false);
    }
    if (auto r = send_pages(pending, done, more, send, peer, report); !r) {
      ledger.failed();
      return std::unexpected(r.error());
    }
    // What was read went: it and the seat go back before the next read.
    if (done == pending.size()) {
      pending.clear();
      done = 0;
      seat.give_back();
    }
    if (!more) break;
  }
  if (!peer.empty() && !lists && answers)
    for (auto& id : peer_rows().take_relays_due(peer))
      if (std::find(tail.owed.begin(), tail.owed.end(), id) == tail.owed.end()) tail.owed.push_back(std::move(id));
  if (!peer.empty())
    if (auto r = send_tail(db, peer, lists, tail, send, unsendable, seat, report); !r) {
      ledger.failed();
      return std::unexpected(r.error());
    }
  owed.went();
  ledger.sent_upto(read_upto);
  if (lists) ledger.listing(listing_left);
  return report;
}

PageSeatsNow page_seats_now() {
  auto [held, waiting] = page_seats().now();
  return {held, waiting};
}

qel::Result<std::vector<RowMerged>, std::string> merge_feed_rows(const std::vector<wire::NotifRow>& rows,
                                                                 const feeds::MembershipView& view,
                                                                 std::string_view peer, ns::NotifStore& db) {
  const PeerBatch batch{view.subnets, view.roster, peer, nullptr, nullptr, &db};
  std::vector<RowMerged> out;
  std::string last_error;
  for (const auto& row : rows) {
    RowMerge result = RowMerge::Unchanged;
    switch (admit_peer_notif_row(batch, to_store_row(row), last_error)) {
      case 0: result = RowMerge::Inserted; break;
      case 1: result = RowMerge::Updated; break;
      case kNotifOtherSubnet: result = RowMerge::SkippedSubnet; break;
      case kNotifNotMember: result = RowMerge::SkippedRoster; break;
      case kNotifMergeFailed: return std::unexpected(last_error);
      default: break;
    }
    out.push_back({row.notif_id, result});
  }
  return out;
}

void surface_new_rows(ns::NotifStore& db, const std::vector<wire::NotifRow>& rows,
                      const std::vector<RowMerged>& merged) {
  std::optional<store::SubnetVisibility> ctx;
  std::string self_id;
  for (std::size_t i = 0; i < merged.size() && i < rows.size(); ++i) {
    if (merged[i].result != RowMerge::Inserted || rows[i].dismissed) continue;
    if (!ctx) {
      ctx = store::load_subnets_and_visibility();
      self_id = client::self_node_id_hex();
    }
    const auto now = static_cast<std::int64_t>(platform::clock::now_ms());
    auto r = client::notif::surface_row(db, to_store_row(rows[i]), *ctx, store::perch::vunery_dir(), self_id,
                                        net::registry::rows_dir(), now);
    if (!r) proto::oneline::emit("NOTIF_FEED_SURFACE_FAIL:" + rows[i].notif_id + ": " + r.error());
  }
}

qel::Result<void, std::string> heard_held(ns::NotifStore& db, std::string_view peer, const wire::notif::Held& h) {
  const std::set<std::string> dismissed(h.dismissed.begin(), h.dismissed.end());
  // Only a peer that said it reads lists is asked: an older build lists rows it relays
  // but reads no ask.
  const bool askable = peer_rows().lists_to(peer);
  for (const auto& id : h.ids) {
    const bool theirs = dismissed.contains(id);
    peer_rows().heard(peer, id, theirs);
    auto mine = ns::dismissed_of(db, id);
    if (!mine) return std::unexpected("notif held " + id + ": " + mine.error().text());
    // One whose label has not come yet is asked once it says it reads lists.
    if (!askable) {
      if (!*mine || (theirs && !**mine)) peer_rows().lacks_listed(peer, id);
      continue;
    }
    // A writer that lists its own row sends it only when asked; a row asked of another
    // member that is still connected is not asked twice.
    const bool from_writer = id.starts_with(std::string(peer) + ":");
    if (!*mine && ((!from_writer && peer_rows().awaits_from_writer(id)) || peer_rows().asked_elsewhere(peer, id)))
      continue;
    if (!*mine || (theirs && !**mine)) peer_rows().ask(peer, id);
  }
  return {};
}

namespace {

// What the peer sent is what it holds; a row inserted as it came, or dismissed as it
// came, is held here as the peer's.
void took_rows(std::string_view peer, const std::vector<wire::NotifRow>& rows, const std::vector<RowMerged>& merged) {
  for (std::size_t i = 0; i < merged.size() && i < rows.size(); ++i) {
    if (merged[i].result == RowMerge::SkippedSubnet || merged[i].result == RowMerge::SkippedRoster) continue;
    peer_rows().heard(peer, rows[i].notif_id, rows[i].dismissed);
    if (merged[i].result == RowMerge::Inserted || (merged[i].result == RowMerge::Updated && rows[i].dismissed))
      peer_rows().took(rows[i].notif_id, rows[i].dismissed, peer);
  }
}

}  // namespace

qel::Result<std::string, std::string> feed_notif(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer,
                                                 std::uint64_t) {
  auto db = ns::open_db();
  if (!db) return std::unexpected(db.error().text());
  const auto view = feeds::load_membership_view();
  wire::ndjson::NotifRecordDecoder lines;
  std::size_t count = 0, bytes = 0;
  auto read = dispatch::read_stream(b, stream_id, [&](std::string& data) -> qel::Result<void, std::string> {
    bytes += data.size();
    const bool came = !data.empty();
    std::vector<wire::NotifRow> rows;
    for (auto& rec : lines.decode(data)) {
      if (auto* r = std::get_if<wire::notif::Row>(&rec.v)) rows.push_back(std::move(r->row));
      // What a peer reads only its label says: an older build writes lists it never reads.
      if (auto* h = std::get_if<wire::notif::Held>(&rec.v))
        if (auto r = heard_held(*db, peer, *h); !r) return r;
      if (auto* w = std::get_if<wire::notif::Want>(&rec.v)) peer_rows().owe(peer, w->ids);
    }
    // The peer's notices still coming: what was asked of it may be on its way behind them.
    if (came) peer_rows().moving(peer);
    if (rows.empty()) return {};
    auto merged = merge_feed_rows(rows, view, peer, *db);
    if (!merged) return std::unexpected(merged.error());
    count += merged->size();
    took_rows(peer, rows, *merged);
    surface_new_rows(*db, rows, *merged);
    return {};
  });
  platform::note_passed(bytes);
  if (!read) return std::unexpected(read.error());
  return "notif feed: " + std::to_string(count) + " record(s)";
}

}  // namespace qel::brain::notif

// Notifications between the nodes of a subnet: the rows this node pushes to a peer, and
// the feed that merges a peer's rows into this node's notification store. Dismissals,
// readers and surfacing times travel with the rows, so they spread through the subnet.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/feeds/registry_host.hpp"
#include "client/brain_client.hpp"
#include "platform/io_error.hpp"
#include "platform/memory.hpp"
#include "platform/result.hpp"
#include "store/db/notif_store.hpp"
#include "wire/mesh/notif_row.hpp"

namespace qel::brain::notif {

store::NotifRow to_store_row(const wire::NotifRow& row);
wire::NotifRow to_wire_row(const store::NotifRow& row);
// The same with `body` for the row's own.
wire::NotifRow to_wire_row(const store::NotifRow& row, std::string body);

// One "row" line per row of the subnet that is not node-scoped, dismissed ones
// included, oldest first; empty when there is nothing to send. A read failure is
// "notif list: {error}".
qel::Result<std::string, std::string> push_payload(store::notif_store::NotifStore& db, std::string_view subnet);

// The push goes in pages, each a stream of its own, so that however many rows a subnet
// keeps none passes the local pipe's frame or what a node takes as a stream's first
// record. A receiver merges each stream's rows as they come, so any split is read alike.
inline constexpr std::size_t kPushPageMax = 4u << 20;

// The pages of notices this brain holds at once to send, to all its peers together: a
// push takes a seat before it reads rows and gives it back once what it read went.
// Pushes of whole sets (a new connection's) hold kPagesHeldMax seats at most, pushes of
// what was written since as many, both together one more, so a notice written now never
// waits behind the whole sets' pages; a peer named holds one seat of each kind at most
// (a slow one leaves the others theirs). A push that has something to send and finds no
// seat free waits while other pushes give theirs back, and fails once none came back
// for kPageSeatWait.
inline constexpr std::size_t kPagesHeldMax = 2;
inline constexpr std::chrono::seconds kPageSeatWait{60};
struct PageSeatsNow {
  std::size_t held = 0, waiting = 0;
};
PageSeatsNow page_seats_now();

struct PushLine {
  std::string notif_id;  // empty: a list, no row
  std::string line;      // the record and its line feed
  bool dismissed = false;
};
// The row as a push line: nothing for a node-scoped row (it stays on this node), nor
// for one longer than any node takes as a record (kept from before notices were
// bounded), whose id and length go to `unsendable`.
using Unsendable = std::function<void(const std::string& notif_id, std::size_t length)>;
std::optional<PushLine> push_line(const store::NotifRow& row, const Unsendable& unsendable);
std::optional<PushLine> push_line(store::NotifRow&& row, const Unsendable& unsendable);

// How many of `lines`, from `from` on, make the next page: as many as stay within
// kPushPageMax together, and a longer line alone.
std::size_t page_length(const std::vector<PushLine>& lines, std::size_t from);

// The rows a whole set lists to a peer in one push: as many as a peer asks for at once.
inline constexpr std::size_t kListedPerPush = 4096;

// What one peer holds of one subnet's rows, as far as this node knows: every row up to
// the store's number `upto` went to it on the connection `conn`. A push then sends only
// rows written since; a new connection, or a page that failed, may have lost rows, so
// the next push starts from the whole again.
class PushLedger {
 public:
  // Where a push on `conn_id` starts: 0 (every row) unless the rows went on that same connection.
  std::int64_t start(std::uint64_t conn_id) {
    if (conn_ != conn_id) {
      conn_ = conn_id;
      upto_ = 0;
      listing_ = false;
      since_ = false;
    }
    return upto_;
  }
  void sent_upto(std::int64_t seq) { upto_ = std::max(upto_, seq); }
  // The rows it covers are those written after the store's number `seq`, on this
  // connection: never a whole set, though the store was empty as the connection began.
  void since(std::int64_t seq) {
    since_ = true;
    sent_upto(seq);
  }
  // Whether the next push starts a whole set: from the first row, on a ledger that covers
  // the rows from before.
  bool whole() const { return upto_ == 0 && !since_; }
  void failed() {
    upto_ = 0;
    listing_ = false;
  }
  // A whole set listed to the peer goes kListedPerPush rows a push, as many as the peer
  // asks for at once: until it is done, the next push lists on from where this one ended.
  bool listing() const { return listing_; }
  void listing(bool more) { listing_ = more; }
  std::int64_t upto() const { return upto_; }
  // The rows it covers end at the store's number `seq`: a connection's whole set is the
  // rows from before it began, those written since are another ledger's.
  void through(std::int64_t seq) { through_ = seq; }
  std::int64_t through() const { return through_; }

 private:
  std::optional<std::uint64_t> conn_;
  std::int64_t upto_ = 0;
  std::int64_t through_ = std::numeric_limits<std::int64_t>::max();
  bool listing_ = false;
  bool since_ = false;
};

// One push to a peer: the rows the ledger says it may lack, read from the store a page
// at a time (however large the store, what is held is about a page) and handed to `send`
// page by page, each page's shortest row first (a node of an older build reads a stream
// only when its first line is short). With nothing new, no row is read and nothing sent.
struct PushReport {
  std::size_t rows_read = 0, pages = 0, bytes = 0;
  bool whole = false;  // started from the first row
};
using SendPage = std::function<qel::Result<void, platform::IoError>(std::string_view page)>;
// To a `peer` named, rows it is known to hold go not at all, and rows this node took as
// they were from another member go as a `held` list, a new connection's whole set too (a
// member that lacks one asks, or awaits it from its writer, which sends its own rows
// whole); the rows it asked for go whole, and this node's own asks with them. A peer not
// known to read lists (PeerRows::lists_to) is sent every row whole and no list.
// `answers`: whether this push carries the rows the peer asked for and the relays due to
// it; a push of what was written since does not, so a new notice never waits behind them.
qel::Result<PushReport, platform::IoError> push_rows(store::notif_store::NotifStore& db, std::string_view subnet,
                                                    std::uint64_t conn_id, PushLedger& ledger, const SendPage& send,
                                                    const Unsendable& unsendable, std::string_view peer = {},
                                                    bool answers = true);

// Pages of notices are freed once written or merged, but malloc keeps what they took:
// the bytes pushed and taken are counted, and a push, which runs on every round, gives
// the free memory back once they pass a page (so what a feed freed after its end goes too).
inline void note_moved(std::size_t bytes) { platform::note_passed(bytes); }
inline void return_memory_if_due() { platform::give_back_if_due(); }

enum class RowMerge : std::uint8_t { Inserted, Updated, Unchanged, SkippedSubnet, SkippedRoster };
struct RowMerged {
  std::string notif_id;
  RowMerge result = RowMerge::Unchanged;
};
// Rows from `peer`: each is merged only when the peer is a member of the row's subnet
// on this node. A store failure ends it with "notif join {id}: {error}".
qel::Result<std::vector<RowMerged>, std::string> merge_feed_rows(const std::vector<wire::NotifRow>& rows,
                                                                 const feeds::MembershipView& view,
                                                                 std::string_view peer,
                                                                 store::notif_store::NotifStore& db);

// Delivers each row of `rows` that `merged` reports newly inserted and that is not
// dismissed, as if posted here; a failure is logged and the row stays merged.
void surface_new_rows(store::notif_store::NotifStore& db, const std::vector<wire::NotifRow>& rows,
                      const std::vector<RowMerged>& merged);

// A peer's list of rows it holds: it is known to hold them, and those this node lacks,
// or holds undismissed where the peer's is dismissed, it asks for on its next push there.
qel::Result<void, std::string> heard_held(store::notif_store::NotifStore& db, std::string_view peer,
                                          const wire::notif::Held& held);

// Reads the stream to its end: "notif feed: {n} record(s)", or the failure's text.
qel::Result<std::string, std::string> feed_notif(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer,
                                                 std::uint64_t conn_id = 0);

}  // namespace qel::brain::notif

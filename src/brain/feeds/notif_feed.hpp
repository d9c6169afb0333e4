// Notifications between the nodes of a subnet: the rows this node pushes to a peer, and
// the feed that merges a peer's rows into this node's notification store. Dismissals,
// readers and surfacing times travel with the rows, so they spread through the subnet.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/feeds/registry_host.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "store/db/notif_store.hpp"
#include "wire/mesh/notif_row.hpp"

namespace qel::brain::notif {

store::NotifRow to_store_row(const wire::NotifRow& row);
wire::NotifRow to_wire_row(const store::NotifRow& row);

// One "row" line per row of the subnet that is not node-scoped, dismissed ones
// included, oldest first; empty when there is nothing to send. A read failure is
// "notif list: {error}".
qel::Result<std::string, std::string> push_payload(store::notif_store::NotifStore& db, std::string_view subnet);

// The push goes in pages, each a stream of its own, so that however many rows a subnet
// keeps none passes the local pipe's frame or what a node takes as a stream's first
// record. A receiver merges each stream's rows as they come, so any split is read alike.
inline constexpr std::size_t kPushPageMax = 4u << 20;

struct PushLine {
  std::string notif_id;
  std::string line;  // the record and its line feed
  std::uint64_t print = 0;
};
struct PushLines {
  std::vector<PushLine> lines;
  // Rows longer than any node takes as a record (kept from before notices were bounded):
  // id and length. They stay here.
  std::vector<std::pair<std::string, std::size_t>> unsendable;
};
// push_payload's rows, one line each.
qel::Result<PushLines, std::string> push_lines(store::notif_store::NotifStore& db, std::string_view subnet);

// Consecutive lines whose bytes stay within kPushPageMax; a longer line is a page alone.
struct PushPage {
  std::string bytes;
  std::size_t first = 0, count = 0;  // the lines it holds
};
std::vector<PushPage> paginate(const std::vector<PushLine>& lines);

// What one peer was last sent of one subnet's rows. While they fit one page the whole
// goes every round, as ever; past that, a round sends only rows new or changed since
// they were last sent, and the whole again once kWholeEvery has passed since the last
// whole was sent, so that a row the peer failed to keep comes back to it. A new connection
// starts a new ledger, so a peer that restarted gets the whole at once; the period is long
// so that a slow link is not kept busy sending the same rows again.
class PushLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWholeEvery{300};

  struct Due {
    std::vector<PushLine> lines;
    bool whole = false;
  };
  Due due(std::vector<PushLine> lines, Clock::time_point now) const;
  void sent(const PushLine& line) { prints_[line.notif_id] = line.print; }
  void whole_sent(Clock::time_point at) { whole_at_ = at; }

 private:
  std::map<std::string, std::uint64_t> prints_;
  std::optional<Clock::time_point> whole_at_;
};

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

// Reads the stream to its end: "notif feed: {n} record(s)", or the failure's text.
qel::Result<std::string, std::string> feed_notif(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer);

}  // namespace qel::brain::notif

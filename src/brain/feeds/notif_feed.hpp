// Notifications between the nodes of a subnet: the rows this node pushes to a peer, and
// the feed that merges a peer's rows into this node's notification store. Dismissals,
// readers and surfacing times travel with the rows, so they spread through the subnet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

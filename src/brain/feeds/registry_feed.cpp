/*
 * Merges a peer's registry advertisement into the RegistryHost in batches and shifts local
 * endpoints that the merge reports as newly active elsewhere. feed_registry owns the batch, the
 * list of ids already handled and one membership view for the whole stream; apply_registry_batch
 * empties the batch on each call and extends that list.
 */
#include "brain/feeds/registry_feed.hpp"

#include <algorithm>

#include "brain/dispatch/feed.hpp"
#include "brain/feeds/peer_rows.hpp"
#include "client/brain_requests.hpp"
#include "client/rest/rest.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::brain::feeds {

std::size_t apply_registry_batch(RegistryHost& host, std::string_view peer,
                                 std::vector<wire::RegistryFeedRecord>& batch, const MembershipView& view,
                                 std::vector<std::string>& rechecked) {
  // Taken before the batch is cleared; it counts records received, including those the host does
  // not accept.
  const std::size_t n = batch.size();
  auto merged = host.ingest_feed(peer, batch, view);
  batch.clear();
  for (const auto& id : merged.activated) {
    if (std::find(rechecked.begin(), rechecked.end(), id) != rechecked.end()) continue;
    // Noted before the attempt, so a shift that fails is not tried again on this stream.
    rechecked.push_back(id);
    const auto dir = store::perch::endpoint_dir(id);
    std::error_code ec;
    // Without info.json there is no local copy to shift; a failed check is treated the same way.
    if (!std::filesystem::exists(dir / "info.json", ec)) continue;
    auto r = client::rest::transition(id, client::rest::RestRequest::Shift, platform::clock::now_ms(), std::nullopt,
                                      std::nullopt);
    if (!r) proto::oneline::emit("REST_SHIFT_FAIL:" + id + ":" + r.error().text);
  }
  return n;
}

qel::Result<std::string, std::string> feed_registry(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer,
                                                    RegistryHost& host, std::uint64_t conn_id) {
  // The shared pointer must stay in scope: a later call elsewhere may replace the cached view
  // while this stream still uses the reference.
  const auto held_view = shared_membership_view();
  const auto& view = *held_view;
  wire::ndjson::LineDecoder<wire::RegistryFeedRecord> lines(&wire::RegistryFeedRecord::from_json_line);
  std::vector<wire::RegistryFeedRecord> batch;
  std::vector<std::string> rechecked;
  std::size_t count = 0;
  auto read = dispatch::read_stream(b, stream_id, [&](std::string& data) -> qel::Result<void, std::string> {
    for (auto& rec : lines.decode(data)) {
      // What the peer says of itself: the notice lines it reads.
      if (auto* l = std::get_if<wire::NodeLabelUpdate>(&rec.v); l && l->node == peer)
        notif::peer_rows().heard_label(peer, conn_id, notif::reads_every_line(l->reads));
      batch.push_back(std::move(rec));
    }
    // Checked once per chunk, not per record, so a batch can exceed the limit: 4090 held plus 10
    // decoded are merged as 4100.
    if (batch.size() >= kRegistryBatch) count += apply_registry_batch(host, peer, batch, view, rechecked);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Merges the tail that never reached the threshold. After a read error it is not merged, though
  // earlier batches stay in the host.
  if (!batch.empty()) count += apply_registry_batch(host, peer, batch, view, rechecked);
  return "registry feed: " + std::to_string(count) + " record(s)";
}

}  // namespace qel::brain::feeds

#include "brain/feeds/notif_feed.hpp"

#include <algorithm>
#include <functional>

#include "brain/dispatch/feed.hpp"
#include "brain/feeds/peer_admission.hpp"
#include "client/brain_requests.hpp"
#include "client/notif/notif_post.hpp"
#include "platform/clock.hpp"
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

wire::NotifRow to_wire_row(const store::NotifRow& s) {
  // Times before the epoch travel as 0.
  auto ms = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
  wire::NotifRow r;
  r.notif_id = s.notif_id;
  r.subnet = s.subnet;
  r.kind = s.kind;
  r.from_id = s.from_id;
  r.to_id = s.to_id;
  r.body = s.body;
  r.created_ms = ms(s.created_ms);
  r.dismissed = s.dismissed;
  r.seen = s.seen;
  r.last_surfaced_ms = ms(s.last_surfaced_ms);
  r.scope = s.scope == store::NotifScope::Node ? wire::NotifScope::Node : wire::NotifScope::Subnet;
  r.coalesce_key = s.coalesce_key;
  if (s.expires_ms) r.expires_ms = ms(*s.expires_ms);
  return r;
}

qel::Result<PushLines, std::string> push_lines(ns::NotifStore& db, std::string_view subnet) {
  auto rows = ns::list_all(db, subnet);
  if (!rows) return std::unexpected("notif list: " + rows.error().text());
  PushLines out;
  for (const auto& row : *rows) {
    // Node-scoped notices stay on this node.
    if (row.scope == store::NotifScope::Node) continue;
    auto line = wire::ndjson::encode_notif_record(wire::NotifRecord{wire::notif::Row{to_wire_row(row)}});
    if (wire::first_record_too_large(line)) {
      out.unsendable.emplace_back(row.notif_id, line.size());
      continue;
    }
    const auto print = static_cast<std::uint64_t>(std::hash<std::string>{}(line));
    out.lines.push_back({row.notif_id, std::move(line), print});
  }
  return out;
}

qel::Result<std::string, std::string> push_payload(ns::NotifStore& db, std::string_view subnet) {
  auto lines = push_lines(db, subnet);
  if (!lines) return std::unexpected(lines.error());
  std::string out;
  for (const auto& l : lines->lines) out += l.line;
  return out;
}

std::vector<PushPage> paginate(const std::vector<PushLine>& lines) {
  std::vector<PushPage> pages;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i].line;
    if (pages.empty() || pages.back().bytes.size() + line.size() > kPushPageMax) pages.push_back({{}, i, 0});
    pages.back().bytes += line;
    ++pages.back().count;
  }
  return pages;
}

PushLedger::Due PushLedger::due(std::vector<PushLine> lines, Clock::time_point now) const {
  std::size_t total = 0;
  for (const auto& l : lines) total += l.line.size();
  if (total <= kPushPageMax || !whole_at_ || now - *whole_at_ >= kWholeEvery) return {std::move(lines), true};
  std::erase_if(lines, [&](const PushLine& l) {
    auto it = prints_.find(l.notif_id);
    return it != prints_.end() && it->second == l.print;
  });
  return {std::move(lines), false};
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

qel::Result<std::string, std::string> feed_notif(client::BrokerClient& b, std::uint64_t stream_id, std::string_view peer) {
  auto db = ns::open_db();
  if (!db) return std::unexpected(db.error().text());
  const auto view = feeds::load_membership_view();
  wire::ndjson::NotifRecordDecoder lines;
  std::size_t count = 0;
  auto read = dispatch::read_stream(b, stream_id, [&](std::string& data) -> qel::Result<void, std::string> {
    std::vector<wire::NotifRow> rows;
    for (auto& rec : lines.decode(data))
      if (auto* r = std::get_if<wire::notif::Row>(&rec.v)) rows.push_back(std::move(r->row));
    if (rows.empty()) return {};
    auto merged = merge_feed_rows(rows, view, peer, *db);
    if (!merged) return std::unexpected(merged.error());
    count += merged->size();
    surface_new_rows(*db, rows, *merged);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return "notif feed: " + std::to_string(count) + " record(s)";
}

}  // namespace qel::brain::notif

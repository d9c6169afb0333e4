/*
 * Keeps a small table of endpoint, node and send time in a JSON file and answers whether an
 * incoming message can count as a reply to one of those sends. Recording reads the file, upserts
 * one row and writes the whole table back; checking reads the file afresh and takes no lock. No
 * table is held in memory between calls, so the file is the only state that callers share.
 */
#include "store/access/recent_outbound.hpp"

#include <algorithm>
#include <optional>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/trust/trust_files.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

namespace {

// A stamp later than now gives 0 instead of wrapping to a huge unsigned age: now 100 and stamp 150
// give 0. A row written under a clock that ran ahead is therefore kept, not purged.
std::uint64_t age_at(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

}  // namespace

const RecordDef<OutboundRow>& OutboundRow::json_def() {
  static const RecordDef<OutboundRow> d{
      "OutboundRow",
      {field("endpoint", &OutboundRow::endpoint), field("node", &OutboundRow::node),
       field("ts_ms", &OutboundRow::ts_ms)}};
  return d;
}

const RecordDef<RecentOutbound>& RecentOutbound::json_def() {
  static const RecordDef<RecentOutbound> d{
      "RecentOutbound", {field("rows", &RecentOutbound::rows, Read::Defaulted, Write::Always)}};
  return d;
}

void RecentOutbound::upsert(std::string_view endpoint, std::string_view node, std::uint64_t ts_ms,
                            std::uint64_t window_ms) {
  // The test is strict, so with a window of 900000 a row exactly 900000 ms old stays, in step with
  // the <= in has_reply_row.
  std::erase_if(rows, [&](const OutboundRow& r) { return age_at(ts_ms, r.ts_ms) > window_ms; });
  auto it = std::find_if(rows.begin(), rows.end(), [&](const OutboundRow& r) {
    return r.endpoint == endpoint && r.node == node;
  });
  if (it != rows.end())
    it->ts_ms = ts_ms;
  else
    rows.push_back(OutboundRow{std::string(endpoint), std::string(node), ts_ms});
  const auto cap = access::recent_outbound_max_rows;
  if (rows.size() > cap) {
    // Rows refreshed in place leave the list out of time order, so it must be sorted before the
    // front is cut. With 513 rows exactly one goes; among equal stamps it is the one earlier in
    // the list.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const OutboundRow& a, const OutboundRow& b) { return a.ts_ms < b.ts_ms; });
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - cap));
  }
}

bool RecentOutbound::has_reply_row(std::string_view endpoint, std::string_view node,
                                   std::uint64_t now_ms) const {
  return std::any_of(rows.begin(), rows.end(), [&](const OutboundRow& r) {
    return r.endpoint == endpoint && r.node == node &&
           age_at(now_ms, r.ts_ms) <= access::reply_window_ms;
  });
}

qel::Result<RecentOutbound, proto::json::Error> parse_recent_outbound(std::string_view text) {
  return read_store_record<RecentOutbound>(text);
}

std::string recent_outbound_text(const RecentOutbound& r) {
  return proto::store_json::to_compact(r);
}

}  // namespace qel::store

namespace qel::store::access {

std::filesystem::path recent_outbound_path() {
  return perch::trust_dir() / "recent-outbound.json";
}

RecentOutbound load_recent_outbound() { return read_recent_outbound_at(recent_outbound_path()); }

RecentOutbound read_recent_outbound_at(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  // A failed read and a failed parse both end as an empty table, so the caller cannot tell them
  // from a file without rows.
  if (!text) return {};
  auto r = parse_recent_outbound(*text);
  if (!r) return {};
  return std::move(*r);
}

IoResult<void> save_recent_outbound(const RecentOutbound& r) {
  return write_recent_outbound_at(r, recent_outbound_path());
}

IoResult<void> write_recent_outbound_at(const RecentOutbound& r,
                                        const std::filesystem::path& path) {
  return trust_files::save(path, recent_outbound_text(r), false);
}

bool is_reply_to_recent_outbound(std::string_view endpoint, std::string_view node,
                                 std::uint64_t now_ms) {
  return load_recent_outbound().has_reply_row(endpoint, node, now_ms);
}

void record_recent_outbound(std::string_view endpoint, std::string_view node, std::uint64_t ts_ms) {
  const auto path = recent_outbound_path();
  // Without the lock the record still goes ahead: it is best effort either way.
  auto lock = lock_for_update(path);
  // The read has to come after the lock; a table read earlier could miss a row saved meanwhile,
  // and writing it back would erase that row.
  RecentOutbound r = read_recent_outbound_at(path);
  r.upsert(endpoint, node, ts_ms, reply_window_ms);
  (void)write_recent_outbound_at(r, path);
}

}  // namespace qel::store::access

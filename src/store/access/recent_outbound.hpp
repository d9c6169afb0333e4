// recent-outbound.json in the trust directory: which local endpoints recently sent a
// message toward which node, so that the reply passes the admission gate.
//
// Reading never fails (anything unreadable is no rows). Recording holds an exclusive
// lock on the sibling "recent-outbound.json.lock" across load, change and save, so
// that concurrent senders in several processes do not drop each other's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/util/util.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct OutboundRow {
  std::string endpoint;  // the local sender
  std::string node;      // where the message went (this node's key for a local delivery)
  std::uint64_t ts_ms = 0;

  bool operator==(const OutboundRow&) const = default;
  static const proto::json::RecordDef<OutboundRow>& json_def();
};

struct RecentOutbound {
  std::vector<OutboundRow> rows;

  // Drops rows older than `window_ms` relative to `ts_ms`, refreshes the pair's row in
  // place or appends it, then keeps the newest 512 (oldest removed first).
  void upsert(std::string_view endpoint, std::string_view node, std::uint64_t ts_ms,
              std::uint64_t window_ms);
  // A row for exactly this pair whose age at `now_ms` is at most the reply window; a
  // row stamped in the future has age 0.
  bool has_reply_row(std::string_view endpoint, std::string_view node, std::uint64_t now_ms) const;

  bool operator==(const RecentOutbound&) const = default;
  static const proto::json::RecordDef<RecentOutbound>& json_def();
};

qel::Result<RecentOutbound, proto::json::Error> parse_recent_outbound(std::string_view text);
std::string recent_outbound_text(const RecentOutbound& r);  // compact

}  // namespace qel::store

namespace qel::store::access {

inline constexpr std::uint64_t reply_window_ms = 900000;
inline constexpr std::size_t recent_outbound_max_rows = 512;

std::filesystem::path recent_outbound_path();

RecentOutbound load_recent_outbound();
RecentOutbound read_recent_outbound_at(const std::filesystem::path& path);
IoResult<void> save_recent_outbound(const RecentOutbound& r);
// Creates the trust directory when missing, then replaces the file (not durable).
IoResult<void> write_recent_outbound_at(const RecentOutbound& r, const std::filesystem::path& path);

bool is_reply_to_recent_outbound(std::string_view endpoint, std::string_view node,
                                 std::uint64_t now_ms);
// Best effort: a failure to save is dropped without a message.
void record_recent_outbound(std::string_view endpoint, std::string_view node, std::uint64_t ts_ms);

}  // namespace qel::store::access

#include "brain/pump/notif_push.hpp"

#include <algorithm>

#include "brain/feeds/notif_feed.hpp"
#include "brain/pump/pump.hpp"
#include "platform/io_error.hpp"
#include "store/perch/perch.hpp"

namespace qel::brain::pump {

using platform::IoError;
using platform::IoKind;
using client::BrokerClient;

qel::Result<void, IoError> push_notifs(BrokerClient& b, std::uint64_t conn_id, std::string_view subnet,
                                       notif::PushLedger& ledger, const Unsendable& unsendable) {
  auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
  if (!db) return std::unexpected(platform::io_error(IoKind::Other, db.error().text()));
  auto lines = notif::push_lines(*db, subnet);
  if (!lines) return std::unexpected(platform::io_error(IoKind::Other, lines.error()));
  for (const auto& [id, size] : lines->unsendable) unsendable(id, size);
  const auto now = notif::PushLedger::Clock::now();
  auto due = ledger.due(std::move(lines->lines), now);
  // Shortest first: each page then opens with its shortest row, and a node of an older
  // build, which reads a stream only when its first line is short, still gets the pages
  // of short rows.
  std::stable_sort(due.lines.begin(), due.lines.end(),
                   [](const notif::PushLine& a, const notif::PushLine& b) { return a.line.size() < b.line.size(); });
  for (const auto& page : notif::paginate(due.lines)) {
    if (auto r = send_one_shot(b, conn_id, page.bytes); !r) return r;
    for (std::size_t i = page.first; i < page.first + page.count; ++i) ledger.sent(due.lines[i]);
  }
  // Timed from its end: on a slow link the next whole waits its full period too.
  if (due.whole) ledger.whole_sent(notif::PushLedger::Clock::now());
  return {};
}

}  // namespace qel::brain::pump

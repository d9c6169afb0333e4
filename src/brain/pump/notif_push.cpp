/*
 * Opens the notification store afresh for each push and lets notif::push_rows choose the rows,
 * calling back here to send each page.
 */
#include "brain/pump/notif_push.hpp"

#include "brain/pump/pump.hpp"
#include "platform/io_error.hpp"
#include "store/perch/perch.hpp"

namespace qel::brain::pump {

using platform::IoError;
using platform::IoKind;
using client::BrokerClient;

qel::Result<void, IoError> push_notifs(BrokerClient& b, std::uint64_t conn_id, std::string_view subnet,
                                       notif::PushLedger& ledger, const Unsendable& unsendable, std::string_view peer,
                                       bool urgent) {
  notif::return_memory_if_due();
  auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
  if (!db) return std::unexpected(platform::io_error(IoKind::Other, db.error().text()));
  // The last argument is the inverse of `urgent`: only a push that is not urgent carries the rows
  // the peer asked for.
  auto pushed = notif::push_rows(
      *db, subnet, conn_id, ledger, [&](std::string_view page) { return send_one_shot(b, conn_id, page, urgent); },
      unsendable, peer, !urgent);
  // A failed push leaves before note_moved, so no bytes are noted here for it.
  if (!pushed) return std::unexpected(pushed.error());
  notif::note_moved(pushed->bytes);
  notif::return_memory_if_due();
  return {};
}

}  // namespace qel::brain::pump

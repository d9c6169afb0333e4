/*
 * Closes the due rotations with one call to the rotation store, then reports in two passes over
 * its results: log lines for all of them, and after that a notification for each subnet whose old
 * admin key was kept. The notification only adds to the log, so a store that fails to open or to
 * take the post changes nothing else.
 */
#include "brain/pump/seed_rotation.hpp"

#include <vector>

#include "client/notif/notif_post.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/rotation.hpp"

namespace qel::brain::pump {

namespace {

void post_admin_incomplete(const RotationPaths& paths, const std::string& subnet) {
  auto db = store::notif_store::open_db_at(paths.notifs);
  if (!db) return;  // the log line stays the only trace
  store::notif_store::NewNotif n;
  n.subnet = subnet;
  n.kind = "admin-rotation-incomplete";
  n.from_id = "system";
  n.coalesce_key = "qel:admin-rotation-incomplete";
  n.body = "ADMIN ROTATION INCOMPLETE for '" + subnet +
           "': the eviction window closed with no proven-captured pending admin key, so the member seed rotated "
           "but the OLD admin key is still in force \u2014 an evicted node still holds a rejoin credential. Recover "
           "by re-running the full ceremony: `qel subnet revoke --force-rotate-seed <node>`.";
  auto epoch = store::epoch::load();
  (void)store::notif_store::post_unaddressed(*db, client::self_node_id_hex(), epoch, std::move(n));
}

}  // namespace

void finish_due_rotations(const RotationPaths& paths, std::uint64_t now_ms,
                          const std::function<void(const std::string&)>& log) {
  auto done = store::rotation::rotate_due(paths.pending, paths.subnets, now_ms);
  // A failed batch gives no results per subnet, so it leaves one log line and posts nothing.
  if (!done) {
    log("SEED_ROTATE_FAIL: " + done.error());
    return;
  }
  for (const auto& r : *done) {
    // No epoch means that this subnet was passed over, with the reason in `skipped`; the others
    // are still reported.
    if (!r.epoch) {
      log("SEED_ROTATE_SKIP:" + r.subnet + ": " + r.skipped);
      continue;
    }
    log("SEED_ROTATED:" + r.subnet + ":epoch=" + std::to_string(*r.epoch) + " (revoke window closed)");
    if (r.admin_kept)
      log("ADMIN_ROTATION_INCOMPLETE:" + r.subnet + ": old admin key kept; re-run `qel subnet revoke --force-rotate-seed`");
  }
  for (const auto& r : *done)
    if (r.admin_kept) post_admin_incomplete(paths, r.subnet);
}

}  // namespace qel::brain::pump

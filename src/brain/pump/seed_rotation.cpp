#include "brain/pump/seed_rotation.hpp"

#include <vector>

#include "client/notif/notif_post.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/subnet.hpp"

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
  const auto pending = store::rotation::read_at(paths.pending);
  const auto due = store::rotation::due_subnets(pending, now_ms);
  if (due.empty()) return;

  std::vector<std::string> lines, incomplete;
  // Under the subnet store's lock, so a command changing subnet.json meanwhile is not lost.
  auto wrote = store::subnet::modify_at(paths.subnets, [&](store::SubnetStore& s)
                                                           -> store::subnet::Result<bool> {
    lines.clear();
    incomplete.clear();
    bool changed = false;
    for (const auto& name : due) {
      const auto admin = store::rotation::pending_admin_seed(pending, name);
      auto r = store::subnet::rotate_seed(s, name, admin);
      if (!r) {
        lines.push_back("SEED_ROTATE_SKIP:" + name + ": " + r.error().text());
        continue;
      }
      changed = true;
      lines.push_back("SEED_ROTATED:" + name + ":epoch=" + std::to_string(r->epoch) + " (revoke window closed)");
      if (!admin && r->admin_seed()) {
        lines.push_back("ADMIN_ROTATION_INCOMPLETE:" + name +
                        ": old admin key kept; re-run `qel subnet revoke --force-rotate-seed`");
        incomplete.push_back(name);
      }
    }
    return changed;
  });
  for (const auto& l : lines) log(l);
  if (!wrote) {
    log("SEED_ROTATE_FAIL: " + wrote.error().text());
    return;
  }
  for (const auto& name : incomplete) post_admin_incomplete(paths, name);
  (void)store::rotation::modify_at(paths.pending, [&](store::RotationPending& map) {
    bool any = false;
    for (const auto& name : due) any |= store::rotation::clear_subnet(map, name);
    return any;
  });
}

}  // namespace qel::brain::pump

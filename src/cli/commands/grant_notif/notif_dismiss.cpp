// `qel notif dismiss <id>`: the explicit ack of one notification.
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "store/db/notif_store.hpp"

namespace qel::cli {

using argparse::Arg;

// Dismisses one notification by id in the notification store and turns the outcome into a line and
// an exit code. Only a dismissal that changed something returns 0.
const argparse::Form<NotifDismiss>& verb_form(std::type_identity<NotifDismiss>) {
  static const auto f = argparse::form<NotifDismiss>(
      argparse::cmd("dismiss").about("Dismiss (ack) a notification by id — latches, replicates subnet-wide"),
      {Arg::pos("notif_id", 1, &NotifDismiss::notif_id)
           .required()
           .help("The notif id (as shown by `qel notif list`)")});
  return f;
}

int cmd_notif_dismiss(const std::string& id) {
  auto db = store::notif_store::open_db();
  if (!db) {
    proto::oneline::emit("NOTIF_STORE_FAIL: " + db.error().text());
    return 1;
  }
  // Two layers of result: the outer one says whether the store call worked, the inner bool whether
  // it changed anything.
  auto changed = store::notif_store::dismiss(*db, id);
  if (!changed) {
    proto::oneline::emit("DISMISS_FAIL:" + id + ": " + changed.error().text());
    return 1;
  }
  // An unknown id and one dismissed earlier end alike here, so repeating a successful dismiss
  // prints UNKNOWN_OR_DISMISSED and exits 1.
  if (!*changed) {
    proto::oneline::emit("UNKNOWN_OR_DISMISSED:" + id);
    return 1;
  }
  print_stdout("DISMISSED:" + id + "\n");
  return 0;
}

int verb_run(const NotifDismiss& d, const Invocation&) { return cmd_notif_dismiss(d.notif_id); }

}  // namespace qel::cli

// `qel notif dismiss <id>`: the explicit ack of one notification.
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<NotifDismiss>& verb_form(std::type_identity<NotifDismiss>) {
  static const auto f = argparse::form<NotifDismiss>(
      argparse::cmd("dismiss").about("Dismiss (ack) a notification by id — latches, replicates subnet-wide"),
      {Arg::pos("notif_id", 1, &NotifDismiss::notif_id)
           .required()
           .help("The notif id (as shown by `qel notif list`)")});
  return f;
}

int verb_run(const NotifDismiss&, const Invocation&) { return not_provided_yet("notif dismiss"); }

}  // namespace qel::cli

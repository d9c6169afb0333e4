// `qel subnet notify`: issue a subnet-wide user notification.
#include "cli/api/api_state.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/commands/seal/seal_common.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/notif/notif_post.hpp"
#include "client/notif/notif_update.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetNotify>& verb_form(std::type_identity<SubnetNotify>) {
  static const auto f = argparse::form<SubnetNotify>(
      argparse::cmd("notify")
          .about("Issue a subnet-wide user notification")
          .more("Produced into the replicated notification spool and first-fired at the user's "
                "most-recently-active endpoint in that subnet. Body from the trailing arg, or stdin when "
                "omitted. Targets the calling endpoint's ANCHOR subnet unless `--target` names another; "
                "with no anchor subnet to be found and no `--target` it refuses."),
      {
          Arg::pos("body", 1, &SubnetNotify::body).help("Notification body (read from stdin when omitted)"),
          Arg::opt("target", &SubnetNotify::target)
              .help("Target subnet (defaults to the calling endpoint's anchor subnet)"),
          Arg::opt("from", &SubnetNotify::from).help("Issuer endpoint id (auto-detected from session if omitted)"),
      });
  return f;
}

// Settles the issuer, the subnet and the body, in that order, before it touches the node key or
// the notification store. A refusal over any of the three therefore neither mints a key nor opens
// the database. Every failure prints one line and returns 1.
int cmd_subnet_notify(const std::optional<std::string>& body_arg, const std::optional<std::string>& target,
                      const std::optional<std::string>& from) {
  // An explicit `--from` is used as given, with no detection. If it is empty, the engine room does
  // not step in for it, and the command stops at NO_SELF.
  auto issuer = from ? from : roster::roster_identity();
  // A person at their own terminal speaks from the operator's seat, the engine room.
  if (!from && (!issuer || issuer->empty()) && is_engine_room_caller()) issuer = std::string(store::engine_room::id);
  if (!issuer || issuer->empty()) {
    proto::oneline::emit("NO_SELF: notify needs an issuer (--from <id> or $VUN_SESSION_ID)");
    return 1;
  }
  // The issuer's own anchor comes first. Only the engine room has a fallback, its recorded home
  // subnet, and an empty one counts as none. The test is on the id, so it also applies when
  // `--from` names the engine room.
  auto anchor = seal::anchor_subnet(*issuer);
  if (!anchor && *issuer == store::engine_room::id)
    if (auto room = store::engine_room::load(); room && !room->home_subnet.empty()) anchor = room->home_subnet;
  auto subnet = resolve_anchor_subnet(store::subnet::load_store(), target, anchor);
  if (!subnet) {
    proto::oneline::emit(subnet.error());
    return 1;
  }
  // Read only after the subnet is resolved, so a refused target does not leave the user waiting on
  // stdin. An empty body argument still counts as given: stdin is not read and the result is
  // EMPTY_BODY.
  const std::string raw = body_arg ? *body_arg : api::read_stdin_to_end();
  // The trimmed text is what gets measured and posted: "  hi \n" goes out as "hi", and a body of
  // white space alone is empty.
  const std::string body(proto::text::trim(raw));
  if (body.empty()) {
    proto::oneline::emit("EMPTY_BODY: nothing to notify");
    return 1;
  }
  // Refused before anything is stored: a longer notice could not travel to the members.
  if (auto big = client::notif::notice_body_too_large(body)) {
    proto::oneline::emit("TOO_LARGE: " + *big);
    return 1;
  }
  // May create this node's key if there is none yet. Its public half in hex is used twice below:
  // as the posting node, and after the "@" in the issuer, so issuer "a1" is sent as "a1@" plus
  // that hex.
  auto key = store::identity::load_or_mint_node_key();
  if (!key) {
    proto::oneline::emit("NODE_ID_FAIL: " + store::identity::fmt_node_key_error(key.error()));
    return 1;
  }
  const auto node = store::identity::to_hex(key->public_key());
  auto db = store::notif_store::open_db();
  if (!db) {
    proto::oneline::emit("NOTIF_STORE_FAIL: " + db.error().text());
    return 1;
  }
  auto epoch = store::epoch::load();
  auto posted = client::notif::post_subnet_notice(*db, node, epoch, *subnet, "agent", *issuer + "@" + node, body,
                                                  store::load_subnets_and_visibility(), store::perch::vunery_dir(),
                                                  static_cast<std::int64_t>(platform::clock::now_ms()));
  if (!posted) {
    proto::oneline::emit("NOTIFY_FAIL: " + posted.error());
    return 1;
  }
  // Some outcomes may have no line to show; the command then succeeds without printing anything.
  if (auto line = client::notif::outcome_line(posted->row, posted->outcome)) print_stdout(*line + "\n");
  return 0;
}

int verb_run(const SubnetNotify& n, const Invocation&) { return cmd_subnet_notify(n.body, n.target, n.from); }

}  // namespace qel::cli

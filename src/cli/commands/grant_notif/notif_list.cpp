// `qel notif list`: the notifications of every member subnet, or of one.
#include <functional>
#include <memory>
#include <optional>

#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/core/output.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/json_records.hpp"
#include "cli/route/roster_snap.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;
namespace ns = store::notif_store;
namespace pj = proto::json;

// Gathers the notifications of one named subnet, or of every subnet in the subnet store, into a
// single list and prints it as JSON or as a tab-separated table with a closing count. Both forms
// share the state text and the first line of the body, but differ in the sender: JSON keeps the
// raw id, while the table passes it through sender_namer, which loads the naming data only when a
// row needs it.
const argparse::Form<NotifList>& verb_form(std::type_identity<NotifList>) {
  static const auto f =
      argparse::form<NotifList>(argparse::cmd("list").about("List notifications (all member subnets, or one)"),
                                {Arg::opt("subnet", &NotifList::subnet).help("Limit to one subnet")});
  return f;
}

namespace {

// Dismissed wins over seen, so a row with two seen entries reads "seen:2" until it is dismissed,
// and "fresh" applies only when neither holds.
std::string notif_state_text(const store::NotifRow& row) {
  if (row.dismissed) return "dismissed";
  if (!row.seen.empty()) return "seen:" + std::to_string(row.seen.size());
  return "fresh";
}

// A sender as the listings name it: a node's key, alone or after `<endpoint>@`, becomes
// the node's name; anything else is shown as it is.
std::function<std::string(const std::string&)> sender_namer() {
  // What it takes to name a node, kept together so that all of it is loaded in one go.
  struct Known {
    SnapshotSet snaps;
    store::RosterStore roster;
    std::string self;
  };
  // Held by shared_ptr because a std::function can be copied: every copy then uses the same loaded
  // data. The optional stays empty until the first key has to be named.
  auto known = std::make_shared<std::optional<Known>>();
  return [known](const std::string& from) {
    // Splits at the last '@', so only the text after it is tried as a key: "a@b@KEY" gives node
    // KEY and keeps "a@b@" in front. Without an '@' the whole text is tried.
    const auto at = from.rfind('@');
    const std::string node = at == std::string::npos ? from : from.substr(at + 1);
    // Returns before anything is loaded, so a table whose senders hold no node keys never reads
    // the snapshots or the roster.
    if (!proto::identity::parse_public_key_hex(node)) return shown_text(from);
    if (!*known)
      *known = Known{read_roster_snapshots(snapshot_dir()), store::roster::load(), try_self_node_id_hex().value_or("")};
    const std::string named = listed_node_name(node, (*known)->snaps, (*known)->roster, (*known)->self);
    return at == std::string::npos ? named : shown_text(from.substr(0, at + 1)) + named;
  };
}

}  // namespace

int cmd_notif_list(const std::optional<std::string>& subnet, bool json) {
  auto db = ns::open_db();
  if (!db) {
    proto::oneline::emit("NOTIF_STORE_FAIL: " + db.error().text());
    return 1;
  }
  std::vector<std::string> subnets;
  // A subnet named on the command line is queried as typed, without a look at the subnet store.
  if (subnet) subnets.push_back(*subnet);
  else
    for (const auto& rec : store::subnet::load_store().subnets) subnets.push_back(rec.name);

  std::vector<store::NotifRow> rows;
  // A subnet whose listing fails adds no rows, and the rest are still listed. Rows stay grouped by
  // subnet in the order of the names.
  for (const auto& name : subnets)
    if (auto listed = ns::list_all(*db, name))
      for (auto& r : *listed) rows.push_back(std::move(r));

  if (json) {
    std::vector<NotifJson> records;
    for (const auto& r : rows)
      records.push_back({r.notif_id, r.subnet, r.kind, notif_state_text(r), r.from_id,
                         std::string(proto::text::first_line(r.body))});
    auto out = pj::make_object();
    pj::set(out, "notifs", json_array(records));
    print_json(out);
    return 0;
  }
  std::string table;
  const auto from_shown = sender_namer();
  for (const auto& r : rows)
    table += shown_text(r.notif_id + "\t" + r.subnet + "\t" + notif_state_text(r) + "\t") + from_shown(r.from_id) +
             shown_text("\t" + std::string(proto::text::first_line(r.body))) + "\n";
  print_stdout(table);
  // Printed for the table only, after the rows, and also when there are none: an empty listing
  // ends in NOTIFS:0 and exit 0.
  proto::oneline::emit("NOTIFS:" + std::to_string(rows.size()));
  return 0;
}

int verb_run(const NotifList& l, const Invocation& inv) { return cmd_notif_list(l.subnet, inv.json); }

}  // namespace qel::cli

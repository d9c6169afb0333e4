/*
 * Both the roster rows and the peer address store take a peer's address through one JSON helper,
 * so a peer without transports is judged the same way everywhere. The roster functions change only
 * the object they are given, while the declaration path writes stored state itself: first the
 * subnet list, then the access store, and last a notification if the modes differ. A failed store
 * operation becomes a line of text instead of a return value, so callers cannot tell from the call
 * that something was not written.
 */
#include "daemon/nethost/pair_record.hpp"

#include <nlohmann/json.hpp>

#include "daemon/mesh/membership.hpp"
#include "platform/clock.hpp"
#include "platform/host.hpp"
#include "proto/oneline.hpp"
#include "store/db/notif_store.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/serving/serving.hpp"
#include "store/access/access.hpp"
#include "store/trust/subnet.hpp"

namespace qel::daemon::pairhost {

namespace {

namespace ep = net::endpoint;
using store::Mode;

// A note in parentheses goes out as it is.
void note(const std::string& text) { proto::oneline::write_stderr(text + "\n"); }

// Gives nothing for a peer with no transport addresses or one whose JSON form is null. Seeding and
// the responder row then stop without writing, while a joined member's row is still written with
// no address.
std::optional<proto::json::JsonValue> address_json(const ep::PeerAddr& peer) {
  if (peer.addrs.empty()) return std::nullopt;
  auto v = ep::peer_addr_to_json(peer);
  if (v.get().is_null()) return std::nullopt;
  return v;
}

std::string_view mode_word(Mode m) { return m == Mode::Open ? "open" : "closed"; }

// The advisory as an agent notification from "qel-subnet"; a failure gives its line.
void post_advisory(std::string_view subnet, std::string_view own_hex, const std::string& advisory) {
  // Each failure line ends with the advisory itself, so its text still reaches the log when no
  // notification row could be stored.
  auto unraised = [&](const std::string& error) {
    proto::oneline::emit("SUBNET_MODE_ADVISORY_UNRAISED:" + std::string(subnet) + ": " + error + " — " + advisory);
  };
  auto db = store::notif_store::open_db();
  if (!db) return unraised(db.error().text());
  auto now = platform::clock::now_ms();
  store::NotifRow row;
  // With own id "ab", epoch counter 7 and clock 1000 the id is "ab-7-1000".
  row.notif_id = std::string(own_hex) + "-" + std::to_string(mesh::epoch_counter()) + "-" + std::to_string(now);
  row.subnet = std::string(subnet);
  row.kind = "agent";
  row.from_id = "qel-subnet";
  row.body = advisory;
  row.created_ms = static_cast<std::int64_t>(now);
  row.last_surfaced_ms = 0;
  if (auto r = store::notif_store::insert_row(*db, row); !r) unraised(r.error().text());
}

}  // namespace

void seed_peer_address(const ep::PeerAddr& peer, std::string_view peer_hex) {
  auto json = address_json(peer);
  if (!json) return;
  if (auto r = store::peer_addrs::update(store::peer_addrs::path(), peer_hex, *json); !r)
    proto::oneline::emit("PEER_ADDR_SEED_FAIL:" + std::string(peer_hex) + ": " + r.error().text);
}

void seed_peer_address(const net::quic::Connection& conn, std::string_view peer_hex) {
  seed_peer_address(ep::connection_remote_addr(conn), peer_hex);
}

void note_responder_row(store::RosterStore& roster, std::string_view subnet, const ep::PeerAddr& peer,
                        std::uint64_t now_secs) {
  // Looks at every live member of the subnet, not just the responder, and comes before the address
  // check so that the warnings go out even when the peer has no usable address.
  for (const auto& r : roster.members)
    if (r.subnet == subnet && !roster.is_tombstoned(r.subnet, r.pubkey_hex) && store::serving::is_reserved_name(r.label))
      proto::oneline::emit("WEB_NODE_RESERVED: " + r.label + " (" + r.pubkey_hex + ") learned in " + std::string(subnet) +
                           "; node-prefix URLs are unavailable until its OS hostname changes (join accepted)");
  auto hex = ep::hex_lower(peer.id);
  auto json = address_json(peer);
  if (!json) return;
  // An existing row gets only a new address; its label, machine id and lease stay. With no
  // matching row, one is added with an empty label and machine id.
  for (auto& r : roster.members)
    if (r.subnet == subnet && r.pubkey_hex == hex) {
      r.address = *json;
      return;
    }
  (void)roster.upsert_member(store::RosterEntry{hex, std::string(subnet), "", "", *json, std::to_string(now_secs), 0});
}

void record_own_rows(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                     std::uint64_t now_secs) {
  std::vector<std::string> names;
  for (const auto& rec : subnets.subnets) names.push_back(rec.name);
  (void)mesh::record_own_rows(roster, own_hex, names, std::nullopt, std::to_string(now_secs));
}

// The captured word appears twice because it is the mode still in force: declared Closed over
// captured Open reads "closed", then "open" both times.
std::string mode_advisory(std::string_view subnet, Mode declared, Mode captured) {
  auto d = std::string(mode_word(declared));
  auto c = std::string(mode_word(captured));
  return "subnet '" + std::string(subnet) + "' now declares its control surfaces " + d + " — this node joined under " +
         c + " and is UNCHANGED: nothing was re-postured, and every access decision here still follows the " + c +
         " posture you captured. To adopt the new one, refresh the capture from this node's engine room (`qel api "
         "access-refresh`); your own endpoint and node rules are never touched by it.";
}

// The steps are independent: a subnet list that cannot be updated is noted and the capture still
// goes ahead.
void apply_subnet_declaration(std::string_view subnet, std::optional<Mode> declared, std::string_view own_hex) {
  if (declared) {
    // Under the store's lock, on what it holds now: a subnet created or left meanwhile stays so.
    auto noted = store::subnet::modify([&](store::SubnetStore& list) {
      return store::subnet::note_declared_mode(list, subnet, *declared, platform::clock::now_ms());
    });
    if (!noted) note("(the subnet's new declaration was not recorded: " + noted.error().text() + ")");
  }
  // Loaded even when no mode was declared, so that an unreadable access store is reported after
  // any join.
  auto access = store::access::load_store();
  if (!access) {
    note("(joined, but the subnet's control-surface mode was not captured — " + access.error().text() +
         "; this node falls back to OPEN for '" + std::string(subnet) +
         "' until the store is repaired and `qel api access-refresh " + std::string(subnet) +
         "` is run from its engine room)");
    return;
  }
  auto captured = store::access::captured_subnet_mode(*access, subnet);
  if (!declared) return;
  if (!captured) {
    // Under the store's lock, so a rule written meanwhile by another process stays.
    auto r = store::access::modify([&](store::AccessStore& s) -> qel::Result<bool, std::string> {
      // Repeats the check made on the copy loaded earlier, since another process may have captured
      // a mode before this lock was taken. That capture wins.
      if (store::access::captured_subnet_mode(s, subnet)) return false;
      // A row for the subnet can exist without a captured mode. It is filled in place, which keeps
      // its other fields and avoids a second row of the same name.
      for (auto& c : s.captured_subnets)
        if (c.subnet == subnet) {
          c.modes.all = *declared;
          return true;
        }
      store::CapturedSubnetModes row;
      row.subnet = std::string(subnet);
      row.modes.all = *declared;
      s.captured_subnets.push_back(std::move(row));
      return true;
    });
    if (!r) note("(joined, but the subnet's control-surface mode was not captured: " + r.error().text + ")");
    return;
  }
  // Equal modes end silently. With Open captured and Closed declared, the advisory is posted and
  // the capture stays Open.
  if (*captured == *declared) return;
  post_advisory(subnet, own_hex, mode_advisory(subnet, *declared, *captured));
}

store::UpsertOutcome record_joined_member(store::RosterStore& roster, std::string_view subnet, std::string_view node_hex,
                                          const std::optional<Intro>& intro, const ep::PeerAddr& peer,
                                          std::uint64_t now_secs) {
  // A joiner without an intro still gets its row, with an empty label and machine id.
  std::string label = intro ? intro->first : "";
  std::string machine = intro ? intro->second : "";
  // Has to run before the upsert below, which moves the label away.
  if (store::serving::is_reserved_name(label))
    proto::oneline::emit("WEB_NODE_RESERVED: " + label + " (" + std::string(node_hex) + ") joined " +
                         std::string(subnet) +
                         "; node-prefix URLs are unavailable until its OS hostname changes (join accepted)");
  return roster.upsert_member(store::RosterEntry{std::string(node_hex), std::string(subnet), std::move(label),
                                                 std::move(machine), address_json(peer), std::to_string(now_secs), 0});
}

}  // namespace qel::daemon::pairhost

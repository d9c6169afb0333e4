/*
 * Checks how a notification row finds one live endpoint, is delivered there, and is stored before
 * delivery. The fixture holds the three inputs of a routing decision: info records on disk for
 * this node's endpoints, registry rows in memory for other nodes, and a subnet context that says
 * which endpoints are visible. The routing tests call the route functions directly with these. The
 * delivery tests also put rows into the store, hand them to delivery with a fixed clock, and read
 * the stored row and the endpoint's spool back to see the side effects.
 */
#include "client/notif/notif_post.hpp"

#include <gtest/gtest.h>

#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"
#include "support/temp_home.hpp"

namespace qel::client::notif {
namespace {

namespace ns = store::notif_store;
namespace fs = std::filesystem;
using wire::Instance;
using wire::InstanceStatus;

// Passed to delivery as the current time, so an expiry can be placed exactly on the boundary
// without depending on the real clock.
constexpr std::int64_t kNow = 50'000'000;
const std::string kSelf(64, 'a');
// Differs from kSelf in its first letter, because where() prints just that letter of a node id: a
// target on this peer reads as "beta@b".
const std::string kPeer(64, 'b');

class NotifRouting : public ::testing::Test {
 protected:
  // The home_ member is constructed before SetUp runs, so the temp home is in place when the
  // directory is asked for. The flag on each subnet says whether endpoints without an override are
  // hidden there: visible by default in "ops", hidden by default in "quiet".
  void SetUp() override {
    vunery_ = store::perch::vunery_dir();
    fs::create_directories(vunery_);
    ctx_.subnets = {{"ops", false}, {"quiet", true}};
  }

  // Writes the endpoint's info record. Calling it again with the same name rewrites that record,
  // which is how tests change an endpoint's recency or take it offline. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void perch(const std::string& name, std::uint64_t last_active, std::string status = "online") {
    auto dir = vunery_ / name;
    fs::create_directories(dir);
    auto rec = store::InfoJson::make(name, "2026-01-01T00:00:00Z", 1, "", "live_agent");
    rec.status = std::move(status);
    rec.last_active_ms = last_active;
    ASSERT_TRUE(store::info_json::write(dir, rec));
  }

  // Appends an instance and replaces nothing, so a second call with the same id leaves two
  // instances competing. Tests that want a fresh registry must clear rows_ first.
  void remote(const std::string& id, const std::string& node, std::optional<std::uint64_t> last_active,
              InstanceStatus status = InstanceStatus::Active, const std::string& subnet = "ops") {
    Instance i;
    i.node = node;
    i.status = status;
    i.last_active_ms = last_active;
    rows_[subnet].by_id[id].push_back(i);
  }

  // "name@local", "name@<node's first letter>" or "none".
  static std::string where(const std::optional<RouteTarget>& t) {
    if (!t) return "none";
    return t->endpoint + "@" + (t->local ? std::string("local") : t->node.substr(0, 1));
  }

  // Builds the row by hand with a chosen id and does not store it. A test that reads the row back
  // by id has to insert it first.
  store::NotifRow row(std::string id, store::NotifScope scope = store::NotifScope::Subnet,
                      std::optional<std::string> to = std::nullopt) {
    store::NotifRow r;
    r.notif_id = std::move(id);
    r.subnet = "ops";
    r.kind = "agent";
    r.from_id = "sender";
    r.body = "hello";
    r.created_ms = 1;
    r.scope = scope;
    r.to_id = std::move(to);
    return r;
  }

  test::TempHome home_;
  fs::path vunery_;
  store::SubnetVisibility ctx_;
  RegistryRows rows_;
};

// A remote instance must be strictly newer than the best local endpoint to win: 100 against 100
// stays on alpha, 101 against 100 goes to beta. Recency counts only among eligible instances, so
// an offline row, a row without a time and a row carrying this node's own id all lose even where
// their time is 900.
TEST_F(NotifRouting, StrictlyNewerRecencyWinsAndLocalKeepsTies) {
  struct Case {
    const char* what;
    std::uint64_t local;
    std::optional<std::uint64_t> peer;
    InstanceStatus status;
    std::string node;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"equal recency stays local", 100, 100, InstanceStatus::Active, kPeer, "alpha@local"},
      {"newer by 1 ms goes remote", 100, 101, InstanceStatus::Active, kPeer, "beta@b"},
      {"dormant instances compete", 100, 101, InstanceStatus::Dormant, kPeer, "beta@b"},
      {"offline never chosen", 100, 900, InstanceStatus::Offline, kPeer, "alpha@local"},
      {"no last_active never chosen", 100, std::nullopt, InstanceStatus::Active, kPeer, "alpha@local"},
      {"own node's row never chosen", 100, 900, InstanceStatus::Active, kSelf, "alpha@local"},
  };
  perch("alpha", 0);
  for (const auto& c : cases) {
    // Needed because remote() appends. If the active beta row at 101 survived into the offline
    // case, it would still beat alpha's 100 and hide what that case checks.
    rows_.clear();
    perch("alpha", c.local);
    remote("beta", c.node, c.peer, c.status);
    EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, ctx_, "ops")), c.expect) << c.what;
  }

  // Node scope never leaves this node, even when only a remote endpoint is live.
  perch("alpha", 5, "offline");
  rows_.clear();
  remote("beta", kPeer, 900);
  EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, ctx_, "ops")), "beta@b");
  EXPECT_EQ(where(route_node_scope(vunery_, kSelf, ctx_, "ops")), "none");
  // With no subnets known, remote rows are not looked at.
  EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, {}, "ops")), "none");
}

// Equal local endpoints are settled by listing order, and status is checked before recency:
// "stale" has 999 against 7 but is offline, so it is not a candidate.
TEST_F(NotifRouting, TiesBetweenLocalsFollowTheListingAndHiddenEndpointsAreNeverTargets) {
  perch("one", 7);
  perch("two", 7);
  perch("stale", 999, "offline");
  // The expected winner is computed from the same listing the code offers, so the test does not
  // assume in which order directories come back.
  const auto listed = store::perch::list_endpoint_names(vunery_);
  std::string first;
  for (const auto& n : listed)
    if (n != "stale") {
      // The offline endpoint may be listed first, so the expected name is the first one that is
      // not "stale".
      first = n;
      break;
    }
  EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, ctx_, "ops")), first + "@local");
  // This lookup takes no visibility context, so it is compared before the overrides below hide
  // both endpoints.
  EXPECT_EQ(most_recent_local_endpoint(vunery_)->name, first);

  // Hidden by an override (local) or by the subnet hiding new endpoints (remote).
  ctx_.visibility.overrides["one"]["ops"] = true;
  // Overrides are keyed by endpoint, then subnet, and true means hidden. With both online
  // endpoints hidden, "ops" has no candidate left, since gamma is registered only under "quiet".
  ctx_.visibility.overrides["two"]["ops"] = true;
  remote("gamma", kPeer, 900, InstanceStatus::Active, "quiet");
  EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, ctx_, "ops")), "none");
  // No override mentions "quiet" yet, so its default hides gamma and the local endpoints alike.
  EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, ctx_, "quiet")), "none");
  // Naming the recipient does not get round visibility: "one" is online, yet hidden in "ops".
  EXPECT_EQ(where(route_addressed(vunery_, rows_, kSelf, ctx_, "ops", "one")), "none");
  // A subnet this node does not hold has no visible endpoints.
  EXPECT_EQ(where(route_addressed(vunery_, rows_, kSelf, ctx_, "elsewhere", "two")), "none");
  // An override of false beats the subnet's hiding default, and it does so for gamma alone; "one"
  // and "two" stay hidden in "quiet", so gamma is the one target left.
  ctx_.visibility.overrides["gamma"]["quiet"] = false;
  EXPECT_EQ(where(route_subnet_scope(vunery_, rows_, kSelf, ctx_, "quiet")), "gamma@b");
}

// The recipient's name filters first and recency then chooses among that name's instances. Alpha
// at 500 and carol at 900 are newer but ignored; beta's remote 20 beats its local 10, and without
// registry rows the local one is used. An unknown name gives no target rather than falling back to
// another endpoint.
TEST_F(NotifRouting, AddressedRowsGoOnlyToTheirRecipient) {
  perch("alpha", 500);
  perch("beta", 10);
  remote("beta", kPeer, 20);
  remote("carol", kPeer, 900);
  EXPECT_EQ(where(route_addressed(vunery_, rows_, kSelf, ctx_, "ops", "beta")), "beta@b");
  EXPECT_EQ(where(route_addressed(vunery_, {}, kSelf, ctx_, "ops", "beta")), "beta@local");
  EXPECT_EQ(where(route_addressed(vunery_, rows_, kSelf, ctx_, "ops", "nobody")), "none");
}

// Runs one row through each of the four outcomes and checks what each leaves in the store: expiry
// dismisses the row, local delivery marks it, while a remote target or no target leaves it to
// surface later.
TEST_F(NotifRouting, DeliveryExpiresSurfacesOrReportsWithoutTouchingTheRow) {
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  perch("alpha", 100);
  // The remote times differ by 1 ms, so beta at 901 is the single winner for the unaddressed row,
  // while alpha's remote copy at 900 still beats its local 100 if node scope is ignored.
  remote("beta", kPeer, 901);
  remote("alpha", kPeer, 900);

  auto expired = row("P:1");
  // An expiry equal to the current time already counts as passed.
  expired.expires_ms = kNow;
  auto remote_row = row("P:2");
  auto node_row = row("P:3", store::NotifScope::Node, "alpha");
  auto node_remote = row("P:4", store::NotifScope::Node, "beta");
  // Delivery acts on stored rows by id, so the rows must be in the store before the calls whose
  // effects are read back.
  for (auto* r : {&expired, &remote_row, &node_row, &node_remote}) ASSERT_TRUE(ns::insert_row(*db, *r));

  auto outcome = deliver_one(*db, expired, ctx_, vunery_, kSelf, rows_, kNow);
  ASSERT_TRUE(std::holds_alternative<Expired>(outcome));
  EXPECT_EQ(std::get<Expired>(outcome).notif_id, "P:1");
  EXPECT_TRUE(ns::get(*db, "P:1").value()->dismissed);
  // An expired row is dismissed without having been shown to anyone, although alpha is online.
  EXPECT_TRUE(ns::get(*db, "P:1").value()->seen.empty());

  outcome = deliver_one(*db, remote_row, ctx_, vunery_, kSelf, rows_, kNow);
  ASSERT_TRUE(std::holds_alternative<Remote>(outcome));
  EXPECT_EQ(std::get<Remote>(outcome).endpoint, "beta");
  EXPECT_EQ(std::get<Remote>(outcome).node, kPeer);
  // Whole-row equality shows that a remote outcome writes nothing here: no seen mark and no
  // surfacing time.
  EXPECT_EQ(ns::get(*db, "P:2").value(), remote_row);
  EXPECT_EQ(*outcome_line(remote_row, outcome),
            "NOTIF_ROUTED:P:2 -> beta@" + kPeer + " (surfaces there via replication)");

  // Node scope, addressed: the newer remote instance of alpha is not considered.
  outcome = deliver_one(*db, node_row, ctx_, vunery_, kSelf, rows_, kNow);
  ASSERT_TRUE(std::holds_alternative<Local>(outcome));
  EXPECT_EQ(std::get<Local>(outcome).endpoint, "alpha");
  EXPECT_EQ(std::get<Local>(outcome).code, SurfaceCode::Queued);
  auto marked = ns::get(*db, "P:3").value();
  EXPECT_EQ(marked->seen, std::set<std::string>{"alpha"});
  EXPECT_EQ(marked->last_surfaced_ms, kNow);
  // Exactly one pending item also shows that the expired and the remote row before it queued
  // nothing for alpha.
  EXPECT_EQ(store::spool::pending_count(vunery_ / "alpha").value(), 1u);
  EXPECT_EQ(*outcome_line(node_row, outcome), "NOTIFIED:P:3 -> alpha");

  // Beta exists only on the peer and node scope does not look there, so there is no target. The
  // row must stay undismissed, or it could not surface later.
  outcome = deliver_one(*db, node_remote, ctx_, vunery_, kSelf, rows_, kNow);
  EXPECT_TRUE(std::holds_alternative<NoTarget>(outcome));
  EXPECT_EQ(*outcome_line(node_remote, outcome),
            "NOTIF_PENDING:P:4 (no live endpoint in ops; surfaces at the next boundary)");
  EXPECT_FALSE(ns::get(*db, "P:4").value()->dismissed);
}

// One draft is reused throughout, so each step first resets the field that decided the previous
// one. The steps also share alpha's spool, which makes the pending counts cumulative: 0, then 1,
// then still 1.
TEST_F(NotifRouting, PostStoresThenDelivers) {
  auto db = ns::open_db();
  ASSERT_TRUE(db);
  auto epoch = store::epoch::load();
  perch("alpha", 100);
  ns::NewNotif draft;
  draft.subnet = "ops";
  draft.kind = "agent";
  draft.from_id = "me";
  draft.body = "b";
  draft.expires_ms = 1;  // long past
  auto posted = post(*db, "P", epoch, draft, ctx_, vunery_, kNow);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_TRUE(std::holds_alternative<Expired>(posted->outcome));
  // The id P:1 joins the prefix handed to post with a number drawn from the epoch counter.
  EXPECT_EQ(*outcome_line(posted->row, posted->outcome), "NOTIF_EXPIRED:P:1 (TTL passed; auto-dismissed)");
  EXPECT_EQ(store::spool::pending_count(vunery_ / "alpha").value(), 0u);

  // Without this reset the later posts would expire as well and never reach alpha.
  draft.expires_ms.reset();
  // A coalesce key without a colon is refused; the store's own message comes back behind a prefix
  // that names the step.
  draft.coalesce_key = "nocolon";
  auto refused = post(*db, "P", epoch, draft, ctx_, vunery_, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "notif produce: " + std::string(ns::kCoalesceKeyError));

  draft.coalesce_key.reset();
  posted = post_to(*db, "P", epoch, draft, "alpha", ctx_, vunery_, kNow);
  ASSERT_TRUE(posted) << posted.error();
  // The draft carries no recipient; post_to fills it in from its argument.
  EXPECT_EQ(posted->row.to_id, std::optional<std::string>("alpha"));
  EXPECT_TRUE(std::holds_alternative<Local>(posted->outcome));
  EXPECT_EQ(store::spool::pending_count(vunery_ / "alpha").value(), 1u);

  // Refused by the endpoint's rules: nothing queued, yet marked as shown.
  auto key = store::identity::load_or_mint_node_key();
  // The rule needs this node's own public key as its subject, since the post below comes from this
  // node. It is added only after one successful delivery, so the refusal can be put down to the
  // rule.
  ASSERT_TRUE(key);
  ASSERT_TRUE(store::access::modify([&](store::AccessStore& a) -> qel::Result<bool, std::string> {
    store::AccessRule rule;
    rule.subject = store::Subject::Node{store::identity::to_hex(key->public_key())};
    rule.surfaces = {"MSG"};
    rule.decision = store::RuleDecision::Deny;
    store::access::acl_entry(a, "alpha").rules.push_back(rule);
    return true;
  }));
  posted = post_to(*db, "P", epoch, draft, "alpha", ctx_, vunery_, kNow);
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_TRUE(std::holds_alternative<Local>(posted->outcome));
  EXPECT_EQ(std::get<Local>(posted->outcome).code, SurfaceCode::Refused);
  EXPECT_EQ(store::spool::pending_count(vunery_ / "alpha").value(), 1u);
  auto refused_row = ns::get(*db, posted->row.notif_id).value();
  // A refused row is marked like a delivered one, so a later drain for alpha finds it already seen
  // instead of trying again.
  EXPECT_EQ(refused_row->seen, std::set<std::string>{"alpha"});
  EXPECT_EQ(refused_row->last_surfaced_ms, kNow);
}

// The size check comes before storage on both posting paths, and both answer with the same words.
TEST_F(NotifRouting, ABodyPastTheBoundIsRefusedInWordsAndNothingIsStored) {
  auto db = ns::open_db();
  ASSERT_TRUE(db);
  auto epoch = store::epoch::load();
  ns::NewNotif draft;
  draft.subnet = "ops";
  draft.kind = "agent";
  draft.from_id = "me";
  draft.body = std::string(kNoticeBodyMax + 1, 'x');
  // Built from the constant, so the expected text follows the limit if it changes.
  const std::string words = "notice body is " + std::to_string(kNoticeBodyMax + 1) + " bytes; the limit is " +
                            std::to_string(kNoticeBodyMax) + " (nothing was stored)";
  EXPECT_EQ(notice_body_too_large(draft.body), words);
  auto refused = post(*db, "P", epoch, draft, ctx_, vunery_, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), words);
  auto refused_to = post_to(*db, "P", epoch, draft, "alpha", ctx_, vunery_, kNow);
  ASSERT_FALSE(refused_to);
  EXPECT_EQ(refused_to.error(), words);
  EXPECT_TRUE(ns::list_all(*db, "ops").value().empty());

  // At the bound it is taken.
  draft.body = std::string(kNoticeBodyMax, '\x01');
  EXPECT_EQ(notice_body_too_large(draft.body), std::nullopt);
  auto posted = post(*db, "P", epoch, draft, ctx_, vunery_, kNow);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(ns::list_all(*db, "ops").value().size(), 1u);
}

// Sending takes no context or registry argument, so the subnets and overrides it works from have
// to be written to the home first.
TEST_F(NotifRouting, SendPicksAVisibleSubnetOrRefusesAndStoresNothing) {
  ASSERT_TRUE(store::subnet::modify([](store::SubnetStore& s) -> store::subnet::Result<bool> {
    for (const char* name : {"ops", "lab"}) EXPECT_TRUE(store::subnet::create_record(s, name, std::nullopt));
    return true;
  }));
  ctx_ = store::load_subnets_and_visibility();
  remote("x", kPeer, 1, InstanceStatus::Active, "lab");
  // An absent node and an empty one mean the same and give "ops". Naming the peer gives "lab", the
  // one subnet with a row for it; this node has no registry rows, so naming it gives nothing.
  EXPECT_EQ(pick_subnet(ctx_, rows_, "beta", std::nullopt), "ops");
  EXPECT_EQ(pick_subnet(ctx_, rows_, "beta", std::string()), "ops");
  EXPECT_EQ(pick_subnet(ctx_, rows_, "beta", kPeer), "lab");
  EXPECT_EQ(pick_subnet(ctx_, rows_, "beta", kSelf), std::nullopt);

  perch("beta", 1);
  ASSERT_TRUE(send("beta", "knocker", std::string(), std::string("knock:beta"), "let me in"));
  auto db = ns::open_db();
  ASSERT_TRUE(db);
  auto stored = ns::list_all(*db, "ops").value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "knock");
  EXPECT_EQ(stored[0].scope, store::NotifScope::Node);
  EXPECT_EQ(stored[0].to_id, std::optional<std::string>("beta"));
  EXPECT_EQ(stored[0].seen, std::set<std::string>{"beta"});
  // 65 characters are the 64 hex digits of the node id plus the colon, so the id shows which node
  // produced the row.
  EXPECT_EQ(stored[0].notif_id.substr(0, 65), client::self_node_id_hex() + ":");

  auto vis = store::visibility::load();
  vis.overrides["hermit"]["ops"] = true;
  vis.overrides["hermit"]["lab"] = true;
  // The overrides must be saved, as send loads them itself. Hermit is hidden in both subnets, so
  // no subnet can carry the notice and the row counts stay at 1 and 0.
  ASSERT_TRUE(store::visibility::save(vis));
  auto refused = send("hermit", "knocker", std::nullopt, std::nullopt, "hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no member subnet surfaces hermit");
  EXPECT_EQ(ns::list_all(*db, "ops").value().size(), 1u);
  EXPECT_EQ(ns::list_all(*db, "lab").value().size(), 0u);
}

// The order matters: the id is read while no key exists, and the missing key file then proves that
// reading did not create one. Only after that is a key minted and the id compared with it.
TEST(SelfNodeId, EmptyWithoutAKeyAndNeverMintsOne) {
  test::TempHome home;
  EXPECT_EQ(self_node_id_hex(), "");
  EXPECT_FALSE(fs::exists(store::perch::node_key_path()));
  auto key = store::identity::load_or_mint_node_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(self_node_id_hex(), store::identity::to_hex(key->public_key()));
}

}  // namespace
}  // namespace qel::client::notif

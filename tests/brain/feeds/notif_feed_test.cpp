/*
 * Follows notification rows out of one node's store and into another's: push_payload encodes a
 * subnet's shared rows as lines, merge_feed_rows files received rows after checking membership,
 * and surface_new_rows shows the new ones to a local agent. Merging comes before surfacing,
 * because surfacing takes the merge results along with the rows they belong to. The tests compare
 * whole rows or read the database back, so a lost field or a stray write shows up.
 */
#include "brain/feeds/notif_feed.hpp"

#include <gtest/gtest.h>

#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"

namespace nf = qel::brain::notif;
namespace ns = qel::store::notif_store;
using qel::store::NotifRow;
using qel::store::NotifScope;

namespace {
namespace notif_feed_test {

const std::string kPeer(64, 'b');
const std::string kStranger(64, 'd');

// Leaves the scope at its default, which is shared with peers; a test that wants a row kept home
// sets Node itself.
NotifRow row(const std::string& id, std::int64_t created, std::string subnet = "ops") {
  NotifRow r;
  r.notif_id = id;
  r.subnet = std::move(subnet);
  r.kind = "agent";
  r.from_id = "qel-subnet";
  r.body = "note " + id;
  r.created_ms = created;
  return r;
}

// The rows a payload carries, back in the store's shape.
std::vector<NotifRow> carried(const std::string& payload) {
  // std::get throws on a record that is not a row, so a payload with another kind of line in it
  // fails the test.
  qel::wire::ndjson::NotifRecordDecoder lines;
  std::vector<NotifRow> out;
  for (auto& rec : lines.decode(payload)) out.push_back(nf::to_store_row(std::get<qel::wire::notif::Row>(rec.v).row));
  return out;
}

TEST(NotifPush, SharedRowsTravelWholeAndNodeRowsStayHome) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  // Shares created time 7 with n:2 to exercise the tie, and fills the optional fields so that one
  // dropped in encoding breaks the equality below.
  auto gone = row("n:3", 7);
  gone.dismissed = true;
  gone.seen = {"alpha", "beta"};
  gone.last_surfaced_ms = 40;
  gone.coalesce_key = "qel:x";
  gone.expires_ms = 900;
  gone.to_id = "beta";
  auto local = row("n:4", 1);
  local.scope = NotifScope::Node;
  // By time the order is n:2, n:3, n:1, while sorting by id alone would put n:1 first. The rows
  // n:4 and n:5 are older than these, so either would lead the payload if it leaked in.
  for (const auto& r : {row("n:2", 7), gone, row("n:1", 9), local, row("n:5", 0, "other")})
    ASSERT_TRUE(ns::insert_row(*db, r));

  auto payload = nf::push_payload(*db, "ops");
  ASSERT_TRUE(payload) << payload.error();
  ASSERT_FALSE(payload->empty());
  EXPECT_EQ(payload->back(), '\n');
  // Oldest first, ties by id; a dismissed row still goes, with all it knows.
  EXPECT_EQ(carried(*payload), (std::vector<NotifRow>{row("n:2", 7), gone, row("n:1", 9)}));

  // A subnet with nothing but node-scoped rows has nothing to send.
  auto mine = row("n:6", 1, "solo");
  mine.scope = NotifScope::Node;
  ASSERT_TRUE(ns::insert_row(*db, mine));
  auto none = nf::push_payload(*db, "solo");
  ASSERT_TRUE(none);
  // Nothing to send is a success with an empty string, not an error.
  EXPECT_TRUE(none->empty());
}

TEST(NotifFeed, OnlyMembersRowsAreMerged) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  qel::brain::feeds::MembershipView view;
  // This node is in both subnets, but kPeer is on the roster of ops only. That separates a subnet
  // unknown here from a sender who is not a member of a known one.
  view.subnets = {"ops", "dev"};
  view.roster.record_member("ops", kPeer, "b", "m-b", std::nullopt, "1", 1);
  view.roster.record_member("dev", kStranger, "d", "m-d", std::nullopt, "1", 1);

  // Repeats id n:1 within the same batch, so it has to merge with the row inserted a moment
  // earlier.
  auto seen_later = row("n:1", 5);
  seen_later.seen = {"gamma"};
  std::vector<qel::wire::NotifRow> rows;
  for (const auto& r : {row("n:1", 5), row("n:2", 6, "dev"), row("n:3", 6, "elsewhere"), seen_later})
    rows.push_back(nf::to_wire_row(r));
  auto merged = nf::merge_feed_rows(rows, view, kPeer, *db);
  ASSERT_TRUE(merged) << merged.error();
  using M = nf::RowMerge;
  std::vector<M> got;
  for (const auto& m : *merged) got.push_back(m.result);
  // Results come one per row in input order: n:1 is new, n:2 is in dev where kPeer is no member,
  // n:3 names a subnet not in the view, and the second n:1 adds gamma.
  EXPECT_EQ(got, (std::vector<M>{M::Inserted, M::SkippedRoster, M::SkippedSubnet, M::Updated}));
  EXPECT_EQ((*ns::get(*db, "n:1"))->seen, (std::set<std::string>{"gamma"}));
  // The outer value says the read worked and the inner one is empty, so a skipped row was never
  // stored.
  EXPECT_FALSE(*ns::get(*db, "n:2"));
  EXPECT_FALSE(*ns::get(*db, "n:3"));

  // The same rows again change nothing.
  auto again = nf::merge_feed_rows({rows[0]}, view, kPeer, *db);
  ASSERT_TRUE(again);
  // This copy of n:1 has an empty seen set while the stored one has gamma, so an older copy takes
  // nothing away.
  EXPECT_EQ(again->at(0).result, M::Unchanged);
}

TEST(NotifFeed, OnlyNewUndismissedRowsAreSurfacedHere) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(qel::store::subnet::modify([](qel::store::SubnetStore& s) -> qel::store::subnet::Result<bool> {
    EXPECT_TRUE(qel::store::subnet::create_record(s, "ops", std::nullopt));
    return true;
  }));
  // The one local agent in this test: its spool is counted in this directory, and its name is what
  // lands in a row's seen set.
  const auto perch = qel::store::perch::vunery_dir() / "alpha";
  std::filesystem::create_directories(perch);
  auto info = qel::store::InfoJson::make("alpha", "2026-01-01T00:00:00Z", 1, "", "live_agent");
  info.status = "online";
  ASSERT_TRUE(qel::store::info_json::write(perch, info));
  qel::brain::feeds::MembershipView view;
  view.subnets = {"ops"};
  view.roster.record_member("ops", kPeer, "b", "m-b", std::nullopt, "1", 1);

  auto gone = row("n:2", 6);
  gone.dismissed = true;
  std::vector<qel::wire::NotifRow> rows{nf::to_wire_row(row("n:1", 5)), nf::to_wire_row(gone)};
  auto merged = nf::merge_feed_rows(rows, view, kPeer, *db);
  ASSERT_TRUE(merged) << merged.error();
  // Pass the same rows that were merged, since each result is matched to its row by position.
  nf::surface_new_rows(*db, rows, *merged);
  // Two rows arrived and one is pending, because n:2 was already dismissed when it came.
  EXPECT_EQ(qel::store::spool::pending_count(perch).value(), 1u);
  EXPECT_EQ((*ns::get(*db, "n:1"))->seen, (std::set<std::string>{"alpha"}));
  EXPECT_TRUE((*ns::get(*db, "n:2"))->seen.empty());

  // A row already held is not shown again, even when the peer's copy moved on.
  auto later = row("n:1", 5);
  later.seen = {"beta"};
  rows = {nf::to_wire_row(later)};
  merged = nf::merge_feed_rows(rows, view, kPeer, *db);
  ASSERT_TRUE(merged);
  nf::surface_new_rows(*db, rows, *merged);
  // The spool was not drained in between, so a second showing of n:1 would make this 2.
  EXPECT_EQ(qel::store::spool::pending_count(perch).value(), 1u);
}

}  // namespace notif_feed_test
}  // namespace

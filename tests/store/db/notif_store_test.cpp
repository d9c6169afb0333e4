#include "store/db/notif_store.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "store/home/perch.hpp"
#include "support/temp_home.hpp"

namespace ns = qel::store::notif_store;
using qel::store::NotifRow;
using qel::store::NotifScope;

namespace {

NotifRow row(const std::string& id, std::int64_t created, std::string subnet = "s") {
  NotifRow r;
  r.notif_id = id;
  r.subnet = std::move(subnet);
  r.kind = "k";
  r.from_id = "system";
  r.body = "body of " + id;
  r.created_ms = created;
  return r;
}

std::vector<std::string> ids(const std::vector<NotifRow>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.notif_id);
  return out;
}

std::string seen_column(ns::NotifStore& db, const std::string& id) {
  SQLite::Statement q(db.conn, "SELECT seen FROM notifs WHERE notif_id = ?1");
  q.bind(1, id);
  EXPECT_TRUE(q.executeStep());
  return q.getColumn(0).getString();
}

}  // namespace

TEST(NotifStore, OldTablesGainTheLaterColumnsAndRowsRoundTrip) {
  qel::test::TempHome home;
  auto path = qel::store::perch::notifs_db_path();
  {
    // A store from before the later columns, with one row.
    std::filesystem::create_directories(path.parent_path());
    SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, from_id TEXT NOT "
        "NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0, seen TEXT NOT "
        "NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)");
    old.exec("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, seen) "
             "VALUES ('P:1', 's', 'k', 'x', 'b', 5, 'not json')");
  }
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto old = ns::get(*db, "P:1");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->scope, NotifScope::Subnet);
  EXPECT_EQ((*old)->coalesce_key, std::nullopt);
  EXPECT_EQ((*old)->expires_ms, std::nullopt);
  EXPECT_EQ((*old)->to_id, std::nullopt);
  EXPECT_TRUE((*old)->seen.empty());  // unreadable seen text is the empty set

  NotifRow full = row("P:2", 7);
  full.to_id = "alice";
  full.scope = NotifScope::Node;
  full.coalesce_key = "qel:x";
  full.expires_ms = 99;
  full.seen = {"b", "a"};
  full.last_surfaced_ms = 3;
  ASSERT_TRUE(ns::insert_row(*db, full));
  EXPECT_EQ(ns::get(*db, "P:2").value(), full);
  EXPECT_EQ(seen_column(*db, "P:2"), R"(["a","b"])");
  EXPECT_FALSE(ns::insert_row(*db, full));  // the id is taken
  EXPECT_EQ(ns::get(*db, "nope").value(), std::nullopt);

  // Scope reads: exactly "node" is node.
  db->conn.exec("UPDATE notifs SET scope = 'NODE' WHERE notif_id = 'P:2'");
  EXPECT_EQ(ns::get(*db, "P:2").value()->scope, NotifScope::Subnet);
}

TEST(NotifStore, ActiveListingExpiryTouchAndSeen) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db);
  auto at10 = row("P:10", 1), at9 = row("P:9", 1), later = row("P:1", 2), other = row("P:3", 0, "t");
  auto due = row("P:4", 3), not_yet = row("P:5", 3), dismissed = row("P:6", 0);
  due.expires_ms = 100;
  not_yet.expires_ms = 101;
  dismissed.dismissed = true;
  for (auto* r : {&later, &at9, &at10, &other, &due, &not_yet, &dismissed}) ASSERT_TRUE(ns::insert_row(*db, *r));

  // Oldest first, equal times in id text order; other subnets and dismissed rows left out.
  EXPECT_EQ(ids(ns::list_active(*db, "s").value()), (std::vector<std::string>{"P:10", "P:9", "P:1", "P:4", "P:5"}));
  EXPECT_EQ(ns::expire(*db, "s", 100).value(), 1u);
  EXPECT_EQ(ids(ns::list_active(*db, "s").value()), (std::vector<std::string>{"P:10", "P:9", "P:1", "P:5"}));

  EXPECT_TRUE(ns::touch_surfaced(*db, "P:1", 50).value());
  EXPECT_FALSE(ns::touch_surfaced(*db, "P:1", 40).value());  // never backwards
  EXPECT_EQ(ns::get(*db, "P:1").value()->last_surfaced_ms, 50);

  EXPECT_TRUE(ns::mark_seen(*db, "P:1", "b").value());
  EXPECT_FALSE(ns::mark_seen(*db, "P:1", "b").value());
  EXPECT_TRUE(ns::mark_seen(*db, "P:1", "a").value());
  EXPECT_FALSE(ns::mark_seen(*db, "missing", "a").value());
  EXPECT_EQ(seen_column(*db, "P:1"), R"(["a","b"])");
}

TEST(NotifStore, FullListingAndUpdatePromptSweep) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto add = [&](NotifRow r) { ASSERT_TRUE(ns::insert_row(*db, r)); };
  add(row("b", 5));
  add(row("a", 5));
  auto gone = row("c", 1);
  gone.dismissed = true;
  add(gone);
  add(row("elsewhere", 0, "t"));
  struct Prompt {
    const char* id;
    const char* from;
    const char* kind;
    bool swept;
  };
  const Prompt prompts[] = {{"u1", "qel-update", "consent", true},
                            {"u2", "qel-update", "rollback", true},
                            {"u3", "qel-update", "agent", false},
                            {"u4", "someone", "consent", false}};
  for (const auto& p : prompts) {
    auto r = row(p.id, 9, "t");
    r.from_id = p.from;
    r.kind = p.kind;
    add(r);
  }
  // Dismissed rows too, oldest first, ties by id.
  auto all = ns::list_all(*db, "s");
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"c", "a", "b"}));
  auto swept = ns::dismiss_update_prompts(*db);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 2u);
  for (const auto& p : prompts) {
    auto got = ns::get(*db, p.id);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->dismissed, p.swept) << p.id;
  }
  EXPECT_EQ(*ns::dismiss_update_prompts(*db), 0u);
}

TEST(NotifStore, PeerRowsMergeForwardOnly) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto mine = row("n:1", 10);
  mine.seen = {"alpha"};
  mine.last_surfaced_ms = 50;
  mine.coalesce_key = "o:k";
  ASSERT_TRUE(ns::insert_row(*db, mine));

  // A new id is stored exactly as the peer sent it.
  auto fresh = row("n:2", 11);
  fresh.scope = NotifScope::Node;
  fresh.to_id = "beta";
  fresh.expires_ms = 99;
  fresh.seen = {"x"};
  ASSERT_EQ(*ns::merge_remote(*db, fresh), ns::MergeOutcome::Inserted);
  EXPECT_EQ(**ns::get(*db, "n:2"), fresh);

  struct Case {
    const char* what;
    bool dismissed;
    std::set<std::string> seen;
    std::int64_t surfaced;
    ns::MergeOutcome outcome;
  };
  const Case cases[] = {
      {"nothing new", false, {"alpha"}, 10, ns::MergeOutcome::Unchanged},
      {"a new reader", false, {"beta"}, 0, ns::MergeOutcome::Updated},
      {"a later surfacing", false, {}, 70, ns::MergeOutcome::Updated},
      {"a dismissal", true, {}, 0, ns::MergeOutcome::Updated},
      {"an undismissed copy after the dismissal", false, {}, 0, ns::MergeOutcome::Unchanged},
  };
  for (const auto& c : cases) {
    auto peer = row("n:1", 999);
    peer.body = "rewritten";
    peer.kind = "other";
    peer.dismissed = c.dismissed;
    peer.seen = c.seen;
    peer.last_surfaced_ms = c.surfaced;
    auto r = ns::merge_remote(*db, peer);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.outcome) << c.what;
  }
  auto merged = **ns::get(*db, "n:1");
  EXPECT_TRUE(merged.dismissed);
  EXPECT_EQ(merged.seen, (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(merged.last_surfaced_ms, 70);
  // The peer never rewrites the notice itself.
  EXPECT_EQ(merged.body, mine.body);
  EXPECT_EQ(merged.kind, mine.kind);
  EXPECT_EQ(merged.created_ms, mine.created_ms);
  EXPECT_EQ(merged.coalesce_key, mine.coalesce_key);
}

TEST(NotifStore, CoalescedInsertReplacesOnlyItsOwnKind) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db);
  auto keyed = [](const std::string& id, std::string subnet, std::string kind, NotifScope scope,
                  std::optional<std::string> key) {
    NotifRow r = row(id, 1, std::move(subnet));
    r.kind = std::move(kind);
    r.scope = scope;
    r.coalesce_key = std::move(key);
    return r;
  };
  const std::string k = "owner:probe";
  for (const auto& r : {keyed("A:1", "s", "agent", NotifScope::Node, k),            // replaced below
                        keyed("A:2", "t", "agent", NotifScope::Node, k),            // another subnet
                        keyed("A:3", "s", "other", NotifScope::Node, k),            // another kind
                        keyed("A:4", "s", "agent", NotifScope::Subnet, k),          // another scope
                        keyed("A:5", "s", "agent", NotifScope::Node, "owner:else"),  // another key
                        keyed("A:6", "s", "agent", NotifScope::Node, std::nullopt)})
    ASSERT_TRUE(ns::insert_row(*db, r));
  ASSERT_TRUE(ns::insert_coalesced(*db, keyed("A:7", "s", "agent", NotifScope::Node, k)));
  EXPECT_EQ(ids(*ns::list_active(*db, "s")), (std::vector<std::string>{"A:3", "A:4", "A:5", "A:6", "A:7"}));
  EXPECT_EQ(ids(*ns::list_active(*db, "t")), std::vector<std::string>{"A:2"});
  // Without a key nothing is dismissed; a taken id fails and leaves the rest as it was.
  ASSERT_TRUE(ns::insert_coalesced(*db, keyed("A:8", "s", "agent", NotifScope::Node, std::nullopt)));
  EXPECT_FALSE(ns::insert_coalesced(*db, keyed("A:7", "s", "agent", NotifScope::Node, k)));
  EXPECT_EQ(ids(*ns::list_active(*db, "s")), (std::vector<std::string>{"A:3", "A:4", "A:5", "A:6", "A:7", "A:8"}));
}

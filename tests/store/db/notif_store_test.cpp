#include "store/db/notif_store.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/perch/perch.hpp"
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

// A store as the first builds made it: the table without the later columns.
SQLite::Database store_before_later_columns(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  SQLite::Database old(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  old.exec(
      "CREATE TABLE notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, from_id TEXT NOT "
      "NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0, seen TEXT NOT "
      "NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)");
  return old;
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
    auto old = store_before_later_columns(path);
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
    std::optional<std::string> coalesce_key;
    bool swept;
  };
  // Prompts of an earlier build carry no coalesce key; today's update notices do, and
  // a start of the pump must not take back a rollback notice it has just been told of.
  const Prompt prompts[] = {{"u1", "qel-update", "consent", std::nullopt, true},
                            {"u2", "qel-update", "rollback", std::nullopt, true},
                            {"u3", "qel-update", "agent", std::nullopt, false},
                            {"u4", "someone", "consent", std::nullopt, false},
                            {"u5", "qel-update", "rollback", "qel-core:rollback", false},
                            {"u6", "qel-update", "consent", "qel-core:update-staged", false}};
  for (const auto& p : prompts) {
    auto r = row(p.id, 9, "t");
    r.from_id = p.from;
    r.kind = p.kind;
    r.coalesce_key = p.coalesce_key;
    add(r);
  }
  // One sender's undismissed rows of one subnet: u1 and u2 are still undismissed here,
  // u5 and u6 are too; u3 likewise; u4 is someone else's, and "s" holds none of them.
  auto from = ns::list_active_from(*db, "t", "qel-update");
  ASSERT_TRUE(from);
  EXPECT_EQ(ids(*from), (std::vector<std::string>{"u1", "u2", "u3", "u5", "u6"}));
  EXPECT_TRUE(ns::list_active_from(*db, "s", "qel-update")->empty());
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
  EXPECT_EQ(ids(*ns::list_active_from(*db, "t", "qel-update")), (std::vector<std::string>{"u3", "u5", "u6"}))
      << "dismissed rows are not listed";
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

TEST(NotifStore, PostingNumbersFromTheEpochAndRefusesKeysWithoutOwnerAndKey) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto epoch = qel::store::epoch::load();
  ASSERT_TRUE(qel::store::epoch::write_value(epoch.path, 41));
  epoch.value = 41;

  ns::NewNotif draft;
  draft.subnet = "s";
  draft.kind = "agent";
  draft.from_id = "alpha";
  draft.body = "hello";
  draft.expires_ms = 99;
  auto posted = ns::post_to(*db, "P", epoch, draft, "bravo");
  ASSERT_TRUE(posted) << posted.error().text();
  EXPECT_EQ(posted->notif_id, "P:42");
  EXPECT_EQ(qel::store::epoch::read_at(epoch.path).value, 42u);
  EXPECT_GT(posted->created_ms, 0);
  EXPECT_EQ(ns::get(*db, "P:42").value(), *posted);
  EXPECT_EQ(posted->to_id, std::optional<std::string>("bravo"));
  EXPECT_FALSE(posted->dismissed);
  EXPECT_TRUE(posted->seen.empty());
  EXPECT_EQ(posted->last_surfaced_ms, 0);

  for (const char* key : {"a:b", "a::b"}) {
    draft.coalesce_key = key;
    EXPECT_TRUE(ns::post_unaddressed(*db, "P", epoch, draft)) << key;
  }
  const auto before = epoch.value;
  for (const char* key : {":b", "a:", "", "ab"}) {
    draft.coalesce_key = key;
    auto refused = ns::post_unaddressed(*db, "P", epoch, draft);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().text(), ns::kCoalesceKeyError);
  }
  EXPECT_EQ(epoch.value, before);
  EXPECT_EQ(qel::store::epoch::read_at(epoch.path).value, before);

  // A failed insert rolls its coalescing back, but the number stays used. A number that
  // is taken (a counter set back) is told in words, not in SQLite's.
  draft.coalesce_key = "a:b";
  ASSERT_TRUE(ns::insert_row(*db, row("P:" + std::to_string(before + 1), 1)));
  auto taken = ns::post_unaddressed(*db, "P", epoch, draft);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "the notice number P:" + std::to_string(before + 1) +
                                      " is already in use: the counter " + epoch.path.string() +
                                      " stands behind the notices stored here, so nothing was stored");
  EXPECT_EQ(epoch.value, before + 1);
  EXPECT_FALSE(ns::get(*db, "P:43").value()->dismissed);
}

TEST(NotifStore, CoalesceKeyReplacesOnlyTheSameScopeSubnetAndKind) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db);
  auto epoch = qel::store::epoch::load();
  auto post = [&](std::string subnet, std::string kind, NotifScope scope) {
    ns::NewNotif draft;
    draft.subnet = std::move(subnet);
    draft.kind = std::move(kind);
    draft.from_id = "qel-update";
    draft.body = "b";
    draft.scope = scope;
    draft.coalesce_key = "qel-core:update-staged";
    auto r = ns::post_unaddressed(*db, "P", epoch, draft);
    EXPECT_TRUE(r);
    return r ? r->notif_id : "";
  };
  auto first = post("s", "consent", NotifScope::Node);
  auto other_kind = post("s", "rollback", NotifScope::Node);
  auto other_subnet = post("t", "consent", NotifScope::Node);
  auto other_scope = post("s", "consent", NotifScope::Subnet);
  auto second = post("s", "consent", NotifScope::Node);
  EXPECT_TRUE(ns::get(*db, first).value()->dismissed);
  for (const auto& id : {other_kind, other_subnet, other_scope, second})
    EXPECT_FALSE(ns::get(*db, id).value()->dismissed) << id;

  // By key alone, of any scope and kind, one subnet only.
  EXPECT_EQ(ns::dismiss_coalesced(*db, "s", "qel-core:update-staged").value(), 3u);
  EXPECT_FALSE(ns::get(*db, other_subnet).value()->dismissed);

  EXPECT_TRUE(ns::dismiss(*db, other_subnet).value());
  EXPECT_FALSE(ns::dismiss(*db, other_subnet).value());
  EXPECT_FALSE(ns::dismiss(*db, "P:404").value());
}

namespace {
std::vector<std::string> changed_ids(ns::NotifStore& db, const std::string& subnet, std::int64_t& after) {
  auto c = ns::changed_since(db, subnet, after, SIZE_MAX);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return {};
  EXPECT_FALSE(c->more);
  after = c->upto;
  return ids(c->rows);
}
}  // namespace

// What a peer may lack since it was last sent rows is read by its number alone: every
// write counts, by this build or by any other connection to the file, and nothing else.
// Peers are sent the rows numbered since they were last sent: a change of what a peer
// keeps numbers a row, while who was shown it here and when, or a write that leaves it as
// it was, do not, or each surfacing would send the whole row to every peer again.
TEST(NotifStore, OnlyAWriteOfWhatPeersKeepMakesARowChangedSince) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(ns::insert_row(*db, row("a", 1)));
  ASSERT_TRUE(ns::insert_row(*db, row("b", 2)));
  ASSERT_TRUE(ns::insert_row(*db, row("c", 3)));
  ASSERT_TRUE(ns::insert_row(*db, row("x", 4, "other")));
  std::int64_t mark = 0;
  EXPECT_EQ(changed_ids(*db, "s", mark), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(changed_ids(*db, "s", mark).empty()) << "nothing written since";

  auto peer_copy = [&](const std::string& id) {
    auto r = ns::get(*db, id);
    return **r;
  };
  auto other = [] { return SQLite::Database(qel::store::perch::notifs_db_path().string(), SQLite::OPEN_READWRITE); };
  struct Case {
    std::string what;
    std::function<void()> write;
    std::vector<std::string> changed;
  } cases[] = {
      {"dismissed", [&] { ASSERT_TRUE(ns::dismiss(*db, "b")); }, {"b"}},
      {"dismissed again: no write", [&] { ASSERT_TRUE(ns::dismiss(*db, "b")); }, {}},
      {"seen here", [&] { ASSERT_TRUE(ns::mark_seen(*db, "a", "ep1").value()); }, {}},
      {"surfaced here", [&] { ASSERT_TRUE(ns::touch_surfaced(*db, "c", 50).value()); }, {}},
      {"a peer's copy that adds nothing", [&] { ASSERT_TRUE(ns::merge_remote(*db, peer_copy("c"))); }, {}},
      {"a peer's copy with a reader more and a later surfacing",
       [&] {
         auto r = peer_copy("c");
         r.seen.insert("ep2");
         r.last_surfaced_ms = 80;
         ASSERT_EQ(ns::merge_remote(*db, r).value(), ns::MergeOutcome::Updated);
       },
       {}},
      {"a peer's copy dismissed",
       [&] {
         auto r = peer_copy("c");
         r.dismissed = true;
         ASSERT_EQ(ns::merge_remote(*db, r).value(), ns::MergeOutcome::Updated);
       },
       {"c"}},
      {"a new row from a peer, then an older one surfaced again",
       [&] {
         ASSERT_TRUE(ns::merge_remote(*db, row("d", 0)));
         ASSERT_TRUE(ns::touch_surfaced(*db, "a", 60).value());
       },
       {"d"}},
      {"another subnet's rows", [&] { ASSERT_TRUE(ns::dismiss(*db, "x")); }, {}},
      {"written by another connection (another process or build)",
       [&] {
         auto o = other();
         o.exec("UPDATE notifs SET dismissed = 1 WHERE notif_id = 'a'");
         o.exec("UPDATE notifs SET seen = '[\"z\"]', last_surfaced_ms = 99 WHERE notif_id = 'b'");
         o.exec("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                "VALUES ('e', 's', 'k', 'x', 'b', 9)");
       },
       {"a", "e"}},
      {"kept fields written as they were",
       [&] { other().exec("UPDATE notifs SET dismissed = dismissed, body = body, to_id = to_id WHERE notif_id = 'd'"); },
       {}},
      {"a kept field that was empty and is no more",
       [&] { other().exec("UPDATE notifs SET to_id = 'r' WHERE notif_id = 'd'"); },
       {"d"}},
  };
  for (auto& c : cases) {
    // The store's last write, of whichever subnet, marks the same point for every subnet.
    auto top = ns::last_write(*db);
    ASSERT_TRUE(top) << top.error().text();
    c.write();
    EXPECT_EQ(changed_ids(*db, "s", *top), c.changed) << c.what << ", after the store's last write";
    EXPECT_EQ(changed_ids(*db, "s", mark), c.changed) << c.what;
  }
  // What was not numbered was still stored.
  EXPECT_EQ(peer_copy("a").seen, std::set<std::string>{"ep1"});
  EXPECT_EQ(peer_copy("a").last_surfaced_ms, 60);
  EXPECT_EQ(peer_copy("c").seen, (std::set<std::string>{"ep2"}));
  EXPECT_EQ(peer_copy("c").last_surfaced_ms, 80);
  std::int64_t from_start = 0;
  EXPECT_EQ(changed_ids(*db, "s", from_start), (std::vector<std::string>{"b", "c", "a", "e", "d"}))
      << "each row once, in the order of its last write of what peers keep";
}

// A store made by the build that numbered every write: the open replaces its trigger,
// keeping the rows and their numbers; a later open finds nothing to change.
TEST(NotifStore, AStoreThatNumberedEveryWriteStopsNumberingLocalChangesOnceOpened) {
  qel::test::TempHome home;
  const auto path = qel::store::perch::notifs_db_path();
  {
    auto old = store_before_later_columns(path);
    old.exec("ALTER TABLE notifs ADD COLUMN scope TEXT NOT NULL DEFAULT 'subnet'");
    for (const char* column : {"coalesce_key TEXT", "expires_ms INTEGER", "to_id TEXT"})
      old.exec(std::string("ALTER TABLE notifs ADD COLUMN ") + column);
    old.exec(
        "CREATE TABLE notif_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, notif_id TEXT NOT NULL UNIQUE, subnet "
        "TEXT NOT NULL);"
        "CREATE INDEX notif_changes_by_subnet ON notif_changes (subnet, seq);"
        "CREATE TRIGGER notifs_inserted AFTER INSERT ON notifs BEGIN INSERT OR REPLACE INTO notif_changes "
        "(notif_id, subnet) VALUES (NEW.notif_id, NEW.subnet); END;"
        "CREATE TRIGGER notifs_updated AFTER UPDATE ON notifs BEGIN INSERT OR REPLACE INTO notif_changes "
        "(notif_id, subnet) VALUES (NEW.notif_id, NEW.subnet); END;");
    old.exec("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) VALUES ('o1', 's', 'k', 'x', "
             "'b', 1), ('o2', 's', 'k', 'x', 'b', 2)");
    old.exec("UPDATE notifs SET seen = '[\"ep\"]' WHERE notif_id = 'o1'");
  }
  auto trigger_text = [&] {
    SQLite::Database look(path.string(), SQLite::OPEN_READONLY);
    return look.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'notifs_updated'").getString();
  };
  const auto before = trigger_text();
  std::string after;
  for (int open = 0; open < 2; ++open) {
    auto db = ns::open_db();
    ASSERT_TRUE(db) << db.error().text();
    std::int64_t mark = 0;
    EXPECT_EQ(changed_ids(*db, "s", mark), (std::vector<std::string>{"o2", "o1"})) << "open " << open;
    ASSERT_TRUE(ns::mark_seen(*db, "o2", "ep" + std::to_string(open)).value());
    ASSERT_TRUE(ns::touch_surfaced(*db, "o2", 5 + open).value());
    EXPECT_TRUE(changed_ids(*db, "s", mark).empty()) << "open " << open;
    if (open == 0) after = trigger_text();
    EXPECT_EQ(trigger_text(), after) << "open " << open;
  }
  EXPECT_NE(after, before);
}

TEST(NotifStore, ChangesReadInBudgetsLoseAndRepeatNothingAndOldStoresAreNumberedOnce) {
  qel::test::TempHome home;
  auto path = qel::store::perch::notifs_db_path();
  {
    // Rows written by a build that kept no numbers.
    auto old = store_before_later_columns(path);
    for (int i = 0; i < 10; ++i)
      old.exec("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) VALUES ('o" +
               std::to_string(i) + "', 's', 'k', 'x', '" + std::string(1000, 'b') + "', " + std::to_string(i) + ")");
  }
  std::vector<std::string> all;
  for (int open = 0; open < 2; ++open) {
    auto db = ns::open_db();
    ASSERT_TRUE(db) << db.error().text();
    if (open == 1) {
      ASSERT_TRUE(ns::insert_row(*db, row("n", 20)));
    }
    // A budget of three rows' bytes: every row comes once over the reads, none twice.
    std::vector<std::string> got;
    std::int64_t after = 0;
    std::size_t reads = 0;
    for (bool more = true; more && reads < 20; ++reads) {
      auto c = ns::changed_since(*db, "s", after, 3000);
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_LE(c->rows.size(), 3u);
      for (auto& r : c->rows) got.push_back(r.notif_id);
      after = c->upto;
      more = c->more;
    }
    std::vector<std::string> want;
    for (int i = 0; i < 10; ++i) want.push_back("o" + std::to_string(i));
    if (open == 1) want.push_back("n");
    EXPECT_EQ(got, want) << "open " << open;
  }
}

// A read that wants only some bodies: the others come bodiless, every field but the body
// as it is, and count next to nothing toward the budget.
TEST(NotifStore, ChangesReadOnlyTheBodiesWanted) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  for (int i = 0; i < 6; ++i) {
    auto r = row("r" + std::to_string(i), 100 + i);
    r.body = std::string(1000, static_cast<char>('a' + i));
    r.dismissed = i == 3;
    ASSERT_TRUE(ns::insert_row(*db, r));
  }
  std::vector<std::string> asked;
  auto c = ns::changed_since(*db, "s", 0, 2500, [&](const NotifRow& r) {
    asked.push_back(r.notif_id);
    EXPECT_TRUE(r.body.empty()) << r.notif_id << ": asked before its body was read";
    return r.notif_id == "r0" || r.notif_id == "r5";
  });
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(asked, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4", "r5"}));
  ASSERT_EQ(c->rows.size(), 6u) << "two bodies of 1000 bytes stay within 2500";
  ASSERT_EQ(c->bodiless.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const bool whole = i == 0 || i == 5;
    EXPECT_EQ(c->bodiless[i], !whole) << i;
    EXPECT_EQ(c->rows[i].body, whole ? std::string(1000, static_cast<char>('a' + i)) : "") << i;
    EXPECT_EQ(c->rows[i].dismissed, i == 3) << i;
    EXPECT_EQ(c->rows[i].created_ms, 100 + static_cast<std::int64_t>(i)) << i;
  }
  auto all = ns::changed_since(*db, "s", 0, SIZE_MAX);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->rows.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(all->bodiless[i]) << i;
    EXPECT_EQ(all->rows[i].body, std::string(1000, static_cast<char>('a' + i))) << "without a rule every body comes";
  }
}

// Where the rows created since a moment begin among the last writes: a row received from
// a peer, created before the moment, that came after one created since is after it too.
TEST(NotifStore, TheLastWriteBeforeTheRowsCreatedSinceAMoment) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(ns::last_write_before(*db, 0, 8).value(), 0) << "an empty store";
  for (const auto& [id, created] : {std::pair{"a", 100}, {"b", 200}, {"c", 300}, {"d", 50}})
    ASSERT_TRUE(ns::insert_row(*db, row(id, created)));
  const auto top = ns::last_write(*db).value();
  struct Case {
    std::int64_t since, within, want;
  } cases[] = {
      {400, 8, top},       // none created since: the last write
      {250, 8, top - 2},   // c, and d after it
      {150, 8, top - 3},   // b on
      {0, 8, top - 4},     // every row
      {150, 2, top - 2},   // only the last two writes are looked at
  };
  for (const auto& c : cases)
    EXPECT_EQ(ns::last_write_before(*db, c.since, c.within).value(), c.want) << c.since << " within " << c.within;
}

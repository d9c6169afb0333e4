#include "store/db/spool.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/fs/flock.hpp"
#include "store/sqlite_test_util.hpp"
#include "support/env.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::store::spool {
namespace {

using namespace std::chrono_literals;
using testing_util::raw_db;
using test::TempHome;

// The value of one column of one row, read around the store.
std::optional<std::string> column_text(const Path& perch, std::int64_t id, const std::string& column) {
  auto db = raw_db(perch / "spool.db");
  SQLite::Statement q(db, "SELECT " + column + " FROM messages WHERE id = ?1");
  q.bind(1, id);
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

std::vector<std::string> bodies(const std::vector<InboxMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.body);
  return out;
}

SpoolTaker poll_taker() { return taker_stamp(TakenLeg::HookPoll, std::nullopt, 7); }

TEST(Spool, EnqueueCreatesPerchDatabaseAndSentinel) {
  TempHome home;
  Path perch = home.perch("fresh") / "deeper";
  ASSERT_TRUE(enqueue(perch, "ops:alice@n1", "hello").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(perch));
  EXPECT_TRUE(std::filesystem::exists(perch / "spool.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(perch / ".has-messages"));
  EXPECT_EQ(std::filesystem::file_size(perch / ".has-messages"), 0u);

  auto db = raw_db(perch / "spool.db");
  EXPECT_EQ(testing_util::column_names(db, "messages"),
            (std::vector<std::string>{"id", "from_id", "body", "created_at", "ttl_seconds", "delivered", "deferred",
                                      "window", "channel", "ephemeral", "short_id", "reply_to", "taken_leg",
                                      "taken_sid", "taken_pid", "taken_at_ms"}));
  EXPECT_EQ(testing_util::column_names(db, "wan_seen"), (std::vector<std::string>{"op_id", "at_ms"}));
  EXPECT_EQ(testing_util::journal_mode(db), "wal");
}

TEST(Spool, InsertedRowCarriesIdsWindowAndDefaults) {
  TempHome home;
  Path perch = home.perch("a");
  std::uint64_t before = platform::clock::now_secs();
  ASSERT_TRUE(enqueue(perch, "ops:bob@n2",
                      "<EVENT type=\"msg\" from=\"ops:bob@n2\" msg-id=\"ABCDEFGH\" reply-to=\"QRSTUVWX\">hi</EVENT>")
                  .has_value());
  ASSERT_TRUE(enqueue(perch, "ops:bob@n2", "plain text").has_value());
  ASSERT_TRUE(enqueue_active_only(perch, "qel", "notice").has_value());
  ASSERT_TRUE(enqueue_with(perch, "x", "idle", kWindowIdleOnly, "side", true).has_value());
  ASSERT_TRUE(enqueue_with(perch, "x", "odd", "custom-window", kChannelAny, false).has_value());

  struct Want {
    std::int64_t id;
    std::optional<std::string> short_id, reply_to;
    std::string window, deferred, channel, ephemeral;
  };
  const Want want[] = {
      {1, "ABCDEFGH", "QRSTUVWX", "default", "0", "any", "0"},
      {2, std::nullopt, std::nullopt, "default", "0", "any", "0"},
      {3, std::nullopt, std::nullopt, "active_only", "1", "any", "0"},
      {4, std::nullopt, std::nullopt, "idle_only", "0", "side", "1"},
      {5, std::nullopt, std::nullopt, "custom-window", "0", "any", "0"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(column_text(perch, w.id, "short_id"), w.short_id);
    EXPECT_EQ(column_text(perch, w.id, "reply_to"), w.reply_to);
    EXPECT_EQ(column_text(perch, w.id, "\"window\""), w.window);
    EXPECT_EQ(column_text(perch, w.id, "deferred"), w.deferred);
    EXPECT_EQ(column_text(perch, w.id, "channel"), w.channel);
    EXPECT_EQ(column_text(perch, w.id, "ephemeral"), w.ephemeral);
    EXPECT_EQ(column_text(perch, w.id, "ttl_seconds"), "0");
    EXPECT_EQ(column_text(perch, w.id, "delivered"), "0");
    EXPECT_EQ(column_text(perch, w.id, "taken_leg"), std::nullopt);
    auto created = std::stoull(*column_text(perch, w.id, "created_at"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, platform::clock::now_secs());
  }
}

TEST(Spool, WanOnceSpoolsAnOperationOnce) {
  TempHome home;
  Path perch = home.perch("a");
  auto first = enqueue_wan_once(perch, "s@n", "body-1", "op-1");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  std::string at_ms;
  {
    auto db = raw_db(perch / "spool.db");
    SQLite::Statement q(db, "SELECT at_ms FROM wan_seen WHERE op_id = 'op-1'");
    ASSERT_TRUE(q.executeStep());
    at_ms = q.getColumn(0).getString();
    // Backdate the record so that a rewrite would show.
    db.exec("UPDATE wan_seen SET at_ms = 1234 WHERE op_id = 'op-1'");
  }
  auto second = enqueue_wan_once(perch, "s@n", "body-2", "op-1");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(*record_wan_seen(perch, "op-1"), false);
  EXPECT_TRUE(*wan_seen(perch, "op-1"));
  EXPECT_FALSE(*wan_seen(perch, "op-2"));
  EXPECT_TRUE(*record_wan_seen(perch, "op-2"));
  EXPECT_TRUE(*wan_seen(perch, "op-2"));
  // op-2 was seen live: spooling it now is a duplicate.
  EXPECT_FALSE(*enqueue_wan_once(perch, "s@n", "body-3", "op-2"));

  auto waiting = list_undelivered(perch);
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].body, "body-1");
  auto db = raw_db(perch / "spool.db");
  SQLite::Statement q(db, "SELECT at_ms FROM wan_seen WHERE op_id = 'op-1'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 1234);
}

TEST(Spool, WanOnceStoresNeitherIdNorMessageWhenTheInsertFails) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue(perch, "s", "warm-up").has_value());
  {
    auto db = raw_db(perch / "spool.db");
    db.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto r = enqueue_wan_once(perch, "s", "poison", "op-9");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("refused"), std::string::npos);
  EXPECT_FALSE(*wan_seen(perch, "op-9"));
  EXPECT_EQ(*pending_count(perch), 1u);
}

TEST(Spool, SentinelFailureIsReportedOncePerPerch) {
  TempHome home;
  Path perch = home.perch("blocked");
  std::filesystem::create_directories(perch / ".has-messages");  // a directory cannot be truncated
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(enqueue(perch, "s", "one").has_value());
  EXPECT_TRUE(enqueue(perch, "s", "two").has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*pending_count(perch), 2u);
  std::string want = "SPOOL_SENTINEL_CREATE_FAIL:" + perch.string() +
                     ": .has-messages create failed (IsADirectory: Is a directory (os error 21)) \xE2\x80\x94 the "
                     "drain-hint sentinel is stale; the spool row IS committed and delivery is unaffected, but a "
                     "hint-driven listener may not see it (check read-only attrib / share-lock)\n";
  EXPECT_EQ(err, want);
}

TEST(Spool, EachTakeSeesTheWindowsItShould) {
  // Rows: default, idle_only, active_only, in that order.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const Path&)> take;
    std::vector<std::string> taken;
  };
  auto inbox = [](auto r) {
    EXPECT_TRUE(r.has_value());
    return r ? bodies(*r) : std::vector<std::string>{};
  };
  const std::vector<Case> cases = {
      {"drain_inbox", [&](const Path& p) { return inbox(drain_inbox(p, poll_taker())); }, {"default", "idle"}},
      {"take_for_poll", [&](const Path& p) { return inbox(take_for_poll(p, false, poll_taker())); }, {"default"}},
      {"take_for_poll_active",
       [&](const Path& p) { return inbox(take_for_poll(p, true, poll_taker())); },
       {"default", "active"}},
      {"take_ready",
       [&](const Path& p) {
         std::vector<std::string> out;
         auto r = take_ready(p, poll_taker());
         EXPECT_TRUE(r.has_value());
         for (auto& m : *r) out.push_back(m.body);
         return out;
       },
       {"default", "idle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Path perch = home.perch("w");
    ASSERT_TRUE(enqueue(perch, "s", "default").has_value());
    ASSERT_TRUE(enqueue_with(perch, "s", "idle", kWindowIdleOnly, kChannelAny, false).has_value());
    ASSERT_TRUE(enqueue_active_only(perch, "s", "active").has_value());
    EXPECT_EQ(c.take(perch), c.taken);
    // A second take finds nothing more of what it may see.
    EXPECT_TRUE(c.take(perch).empty());
    EXPECT_EQ(*pending_count(perch), 3u - c.taken.size());
  }
}

TEST(Spool, ActiveOnlyRowWaitsForAnActivePoll) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue_active_only(perch, "qel", "notice").has_value());
  EXPECT_TRUE(drain_inbox(perch, poll_taker())->empty());
  EXPECT_TRUE(take_ready(perch, poll_taker())->empty());
  EXPECT_EQ(*ready_count(perch), 0u);
  EXPECT_EQ(*pending_count(perch), 1u);
  auto first = take_first(perch);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->body, "notice");
  auto audit = audit_rows(perch);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_TRUE((*audit)[0].delivered);
  EXPECT_EQ((*audit)[0].taken_leg, std::nullopt);  // take_first stamps nothing
  EXPECT_FALSE(take_first(perch)->has_value());
}

TEST(Spool, TakesAreOldestFirstAndCountsFollow) {
  TempHome home;
  Path perch = home.perch("a");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(enqueue(perch, "s" + std::to_string(i), "m" + std::to_string(i)));
  ASSERT_TRUE(enqueue_active_only(perch, "s", "later"));
  EXPECT_EQ(*pending_count(perch), 6u);
  EXPECT_EQ(*ready_count(perch), 5u);
  auto taken = take_ready(perch, poll_taker());
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(taken->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*taken)[i].id, i + 1);
    EXPECT_EQ((*taken)[i].from_id, "s" + std::to_string(i));
    EXPECT_EQ((*taken)[i].body, "m" + std::to_string(i));
  }
  EXPECT_EQ(*pending_count(perch), 1u);
  EXPECT_EQ(*ready_count(perch), 0u);
}

TEST(Spool, StampAuditAndPutBack) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue(perch, "s", "m"));
  auto pid = static_cast<std::uint32_t>(::getpid());
  SpoolTaker stamp = taker_stamp(TakenLeg::RelayBacklog, std::nullopt, pid);
  EXPECT_LE(stamp.at_ms, platform::clock::now_ms());
  EXPECT_GT(stamp.at_ms, platform::clock::now_ms() - 60'000);
  ASSERT_EQ(drain_inbox(perch, stamp)->size(), 1u);

  auto audit = audit_rows(perch);
  ASSERT_TRUE(audit.has_value());
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0], (AuditRow{1, "s", true, "relay-backlog", std::nullopt, static_cast<std::int64_t>(pid),
                                   static_cast<std::int64_t>(stamp.at_ms)}));

  const std::int64_t ids[] = {1};
  ASSERT_TRUE(untake(perch, ids));
  audit = audit_rows(perch);
  EXPECT_EQ((*audit)[0], (AuditRow{1, "s", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // A session id lands in taken_sid; marking delivered keeps the stamp.
  ASSERT_EQ(take_ready(perch, taker_stamp(TakenLeg::NativeInject, "sess-1", std::nullopt))->size(), 1u);
  ASSERT_TRUE(untake(perch, ids));
  ASSERT_EQ(take_ready(perch, taker_stamp(TakenLeg::IdleInject, "sess-2", 9))->size(), 1u);
  ASSERT_TRUE(mark_delivered(perch, ids));
  audit = audit_rows(perch);
  EXPECT_EQ((*audit)[0].taken_leg, "idle-inject");
  EXPECT_EQ((*audit)[0].taken_sid, "sess-2");
  EXPECT_EQ((*audit)[0].taken_pid, 9);

  // Unknown ids are no error.
  const std::int64_t unknown[] = {42, 43};
  EXPECT_TRUE(untake(perch, unknown));
  EXPECT_TRUE(mark_delivered(perch, unknown));
}

TEST(Spool, LegTexts) {
  EXPECT_EQ(leg_text(TakenLeg::RelayBacklog), "relay-backlog");
  EXPECT_EQ(leg_text(TakenLeg::HookPoll), "hook-poll");
  EXPECT_EQ(leg_text(TakenLeg::IdleInject), "idle-inject");
  EXPECT_EQ(leg_text(TakenLeg::NativeInject), "native-inject");
  EXPECT_EQ(leg_text(TakenLeg::Psyche), "psyche");
}

TEST(Spool, EmptyIdListsOpenNothing) {
  TempHome home;
  Path perch = home.perch("never");
  EXPECT_TRUE(untake(perch, {}));
  EXPECT_TRUE(mark_delivered(perch, {}));
  EXPECT_FALSE(std::filesystem::exists(perch));
}

TEST(Spool, TakeOnAnEmptySpoolTakesNoWriteLock) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue(perch, "s", "m"));
  ASSERT_EQ(drain_inbox(perch, poll_taker())->size(), 1u);
  // Another process holds the write lock; a take that finds nothing waiting must not
  // wait for it.
  auto holder = raw_db(perch / "spool.db");
  holder.exec("BEGIN IMMEDIATE");
  test::ScopedEnv budget("QEL_REGISTRY_BUSY_TIMEOUT_MS", "50");
  // Were the lock needed, the take would fail busy once the budget ran out.
  auto r = drain_inbox(perch, poll_taker());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(take_first(perch).has_value());
  // With a waiting row the take needs the lock and reports the busy database.
  holder.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'm2', 0)");
  holder.exec("COMMIT");
  holder.exec("BEGIN IMMEDIATE");
  auto busy = drain_inbox(perch, poll_taker());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().busy());
  holder.exec("ROLLBACK");
  EXPECT_EQ(*pending_count(perch), 1u);
}

// A child holding the spool's write lock with a row of its own, committed once it is let go.
test::LockHolder spool_holder(const Path& perch, std::optional<SQLite::Database>& db, test::LockHolder::Keeps keeps) {
  return test::LockHolder(
      [&] {
        db.emplace(raw_db(perch / "spool.db"));
        // Its commit once running again must not wait for the disk past the budget.
        db->exec("PRAGMA synchronous=OFF");
        db->exec("BEGIN IMMEDIATE");
        db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('holder', 'mine', 0)");
        return true;
      },
      [&] { db->exec("COMMIT"); }, keeps);
}

// Another process holds the spool's write lock past a sender's budget. One that is
// stopped (a paused listener) holds it until it runs again: the sender waits for it and
// queues, however long it stays stopped. One that runs and keeps the lock is given up on
// once the budget is spent, as before.
TEST(Spool, ASenderWaitsForAStoppedHolderAndGivesUpOnARunningOne) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped holder" : "running holder");
    TempHome home;
    Path perch = home.perch("paused");
    ASSERT_TRUE(enqueue(perch, "s", "first"));
    std::optional<SQLite::Database> db;
    test::LockHolder kid =
        spool_holder(perch, db, stopped ? test::LockHolder::Keeps::Stopped : test::LockHolder::Keeps::Running);
    ASSERT_TRUE(kid.holding());
    // The lock table names the child as the holder of the log's write lock (byte 120).
    EXPECT_TRUE(test::wait_until([&] {
      return platform::write_lock_holder(perch / "spool.db-shm", 120) == static_cast<std::uint32_t>(kid.pid());
    }, 30s, 1ms));

    // Let go on, the stopped holder's commit has the budget from when it runs: on a
    // machine loaded past its processors the commit may take more than a second.
    test::ScopedEnv budget("QEL_REGISTRY_BUSY_TIMEOUT_MS", stopped ? "4000" : "1000");
    const auto waits = stopped_holder_waits();
    std::optional<Result<void>> sent;
    std::atomic<bool> done{false};
    std::thread sender([&] {
      sent = enqueue(perch, "s", "behind the holder");
      done = true;
    });
    // The sender has spent its budget and found the holder stopped: it waits on.
    const bool waited_on = stopped && test::wait_until([&] { return stopped_holder_waits() > waits; }, 30s, 1ms);
    if (!stopped) sender.join();
    const bool pending_while_stopped = stopped && !done;
    const int st = kid.release();
    if (stopped) sender.join();

    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_TRUE(sent.has_value());
    if (stopped) {
      EXPECT_TRUE(waited_on);
      EXPECT_TRUE(pending_while_stopped);
      ASSERT_TRUE(sent->has_value()) << sent->error().text();
      EXPECT_EQ(*pending_count(perch), 3u);
    } else {
      ASSERT_FALSE(sent->has_value());
      EXPECT_TRUE(sent->error().busy());
      EXPECT_NE(sent->error().text().find("still locked after a wait of 1 s"), std::string::npos)
          << sent->error().text();
      EXPECT_EQ(*pending_count(perch), 2u);
    }
  }
}

// A caller that must answer within a bound (a node answering another node's send) gives
// up on a stopped holder at that bound, whether it falls within the busy budget or past
// it: nothing is stored, and the error names the store, the holder and that it is
// stopped, with the wait it really made.
TEST(Spool, AWaitWithinItsCallersBoundGivesUpOnAStoppedHolderAndNamesIt) {
  struct Case {
    const char* name;
    const char* budget_ms;
    const char* budget_said;  // how the budget alone would be named
    std::chrono::milliseconds bound;
    bool past_budget;  // the bound ends the wait for the stopped holder past the budget
  };
  const Case cases[] = {
      {"bound within the budget", "60000", "60 s", 300ms, false},
      {"bound past the budget", "200", "200 ms", 2500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Path perch = home.perch("paused");
    ASSERT_TRUE(enqueue(perch, "s", "first"));
    std::optional<SQLite::Database> db;
    test::LockHolder kid = spool_holder(perch, db, test::LockHolder::Keeps::Stopped);
    ASSERT_TRUE(kid.holding());

    test::ScopedEnv budget("QEL_REGISTRY_BUSY_TIMEOUT_MS", c.budget_ms);
    const auto waits = stopped_holder_waits();
    Result<void> sent;
    {
      const WaitBound bound(std::chrono::steady_clock::now() + c.bound);
      sent = enqueue(perch, "s", "behind the holder");
    }
    EXPECT_EQ(stopped_holder_waits() > waits, c.past_budget);
    const int st = kid.release();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().busy());
    const std::string& text = sent.error().text();
    EXPECT_TRUE(text.starts_with((perch / "spool.db").string() + ": ")) << text;
    EXPECT_NE(text.find("process " + std::to_string(kid.pid()) + " holds it and is stopped"), std::string::npos)
        << text;
    // The wait it made, not the budget it would have had: past the budget when the
    // stopped holder was waited for.
    const std::string key = "still locked after a wait of ";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string said = text.substr(at + key.size(), text.find(':', at) - at - key.size());
    EXPECT_NE(said, c.budget_said) << text;
    EXPECT_EQ(*pending_count(perch), 2u);
  }
}

TEST(Spool, FailedTakeChangesNoRow) {
  TempHome home;
  Path perch = home.perch("a");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(enqueue(perch, "s", "m" + std::to_string(i)));
  {
    auto db = raw_db(perch / "spool.db");
    db.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 2 AND NEW.delivered = 1 "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
  }
  EXPECT_FALSE(take_ready(perch, poll_taker()).has_value());
  EXPECT_FALSE(drain_inbox(perch, poll_taker()).has_value());
  const std::int64_t two[] = {1, 2};
  EXPECT_FALSE(mark_delivered(perch, two).has_value());
  EXPECT_EQ(*pending_count(perch), 3u);
  auto audit = audit_rows(perch);
  ASSERT_TRUE(audit.has_value());
  for (const auto& row : *audit) EXPECT_FALSE(row.delivered) << row.id;
}

TEST(Spool, ExpiredRowsAreNotCountedAndArePurgedBeforeATake) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue(perch, "s", "fresh"));
  auto now = static_cast<std::int64_t>(platform::clock::now_secs());
  {
    auto db = raw_db(perch / "spool.db");
    SQLite::Statement ins(db,
                          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)");
    auto add = [&](const char* body, std::int64_t created, std::int64_t ttl, int delivered) {
      ins.reset();
      ins.bind(1, "s");
      ins.bind(2, body);
      ins.bind(3, created);
      ins.bind(4, ttl);
      ins.bind(5, delivered);
      ins.exec();
    };
    add("expired", now - 61, 60, 0);
    add("expired-delivered", now - 61, 60, 1);
    add("never", now - 100000, 0, 0);
    add("negative", now - 100000, -5, 0);
    add("edge", now - 50, 60, 0);  // expires in ten seconds
  }
  EXPECT_EQ(*pending_count(perch), 4u);
  EXPECT_EQ(*ready_count(perch), 4u);
  EXPECT_EQ(audit_rows(perch)->size(), 6u);  // counting and auditing purge nothing
  auto waiting = list_undelivered(perch);
  ASSERT_TRUE(waiting.has_value());
  std::vector<std::string> names;
  for (const auto& w : *waiting) names.push_back(w.body);
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "never", "negative", "edge"}));
  EXPECT_EQ(audit_rows(perch)->size(), 4u);  // both expired rows are gone
}

TEST(Spool, RewriteAndDrops) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue(perch, "qel-engine-room", "old-1"));
  ASSERT_TRUE(enqueue(perch, "qel-engine-room", "old-2"));
  ASSERT_TRUE(enqueue_with(perch, "other", "eph", kWindowDefault, kChannelAny, true));
  ASSERT_TRUE(enqueue_with(perch, "other", "eph-active", kWindowActiveOnly, kChannelAny, true));
  ASSERT_TRUE(enqueue(perch, "other", "keep"));
  ASSERT_EQ(take_first(perch)->value().body, "old-1");

  EXPECT_FALSE(*rewrite_body(perch, 1, "changed"));  // delivered
  EXPECT_EQ(column_text(perch, 1, "body"), "old-1");
  EXPECT_TRUE(*rewrite_body(perch, 2, "changed"));
  EXPECT_EQ(column_text(perch, 2, "body"), "changed");
  EXPECT_FALSE(*rewrite_body(perch, 99, "x"));

  EXPECT_EQ(*drop_from_sender(perch, "qel-engine-room"), 1u);  // the delivered row stays
  EXPECT_EQ(*drop_from_sender(perch, "QEL-ENGINE-ROOM"), 0u);
  EXPECT_EQ(*drop_ephemeral(perch), 1u);  // the deferred ephemeral row stays
  std::vector<std::int64_t> left;
  auto audit = audit_rows(perch);
  ASSERT_TRUE(audit.has_value());
  for (const auto& r : *audit) left.push_back(r.id);
  EXPECT_EQ(left, (std::vector<std::int64_t>{1, 4, 5}));
}

TEST(Spool, ShortIdProbesCreateNothing) {
  TempHome home;
  Path perch = home.perch("ghost");
  auto found = find_by_short_id(perch, "ABCDEFGH");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  auto counts = count_short_ids(perch);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->rows, 0u);
  EXPECT_EQ(counts->short_ids, 0u);
  EXPECT_FALSE(std::filesystem::exists(perch));
}

TEST(Spool, ShortIdProbesFindDeliveredRowsToo) {
  TempHome home;
  Path perch = home.perch("a");
  ASSERT_TRUE(enqueue(perch, "s@n", "<EVENT type=\"msg\" from=\"s@n\" msg-id=\"AAAAAAAA\">one</EVENT>"));
  ASSERT_TRUE(
      enqueue(perch, "t@n", "<EVENT type=\"msg\" from=\"t@n\" msg-id=\"BBBBBBBB\" reply-to=\"AAAAAAAA\">two</EVENT>"));
  ASSERT_TRUE(enqueue(perch, "u@n", "no id"));
  ASSERT_TRUE(take_first(perch));
  auto a = find_by_short_id(perch, "AAAAAAAA");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->from_id, "s@n");
  EXPECT_TRUE((*a)->delivered);
  EXPECT_EQ((*a)->reply_to, std::nullopt);
  auto b = find_by_short_id(perch, "BBBBBBBB");
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ((*b)->short_id, "BBBBBBBB");
  EXPECT_EQ((*b)->reply_to, "AAAAAAAA");
  EXPECT_FALSE((*b)->delivered);
  EXPECT_NE((*b)->body.find(">two</EVENT>"), std::string::npos);
  EXPECT_FALSE(find_by_short_id(perch, "CCCCCCCC")->has_value());
  auto counts = count_short_ids(perch);
  EXPECT_EQ(counts->rows, 3u);
  EXPECT_EQ(counts->short_ids, 2u);
}

TEST(Spool, OldSpoolIsBroughtUpToDateInPlace) {
  TempHome home;
  Path perch = home.perch("old");
  std::filesystem::create_directories(perch);
  {
    // A spool from before the delivery state and the later columns existed.
    auto db = raw_db(perch / "spool.db");
    db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'legacy', 5)");
  }
  auto waiting = list_undelivered(perch);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0], (WaitingMessage{1, "s", "legacy", 5}));
  EXPECT_EQ(column_text(perch, 1, "\"window\""), "default");
  EXPECT_EQ(column_text(perch, 1, "channel"), "any");
  EXPECT_EQ(column_text(perch, 1, "ephemeral"), "0");
  EXPECT_EQ(column_text(perch, 1, "deferred"), "0");
  EXPECT_EQ(column_text(perch, 1, "short_id"), std::nullopt);
  auto db = raw_db(perch / "spool.db");
  EXPECT_EQ(testing_util::column_names(db, "messages").size(), 16u);
  EXPECT_EQ(testing_util::column_names(db, "wan_seen").size(), 2u);
  // Opening again, with every column present, changes nothing.
  EXPECT_EQ(drain_inbox(perch, poll_taker())->size(), 1u);
  EXPECT_EQ(testing_util::column_names(db, "messages").size(), 16u);
}

TEST(Spool, UnusablePerchIsAnIoError) {
  TempHome home;
  Path file = home.path() / "plain-file";
  std::ofstream(file) << "x";
  auto r = enqueue(file / "perch", "s", "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbError::Kind::Io);
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
  auto t = drain_inbox(file, poll_taker());  // a file where the perch should be
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, DbError::Kind::Io);
}

// ---- two processes at once ----

// Child body: waits for the go byte, then enqueues `count` messages, taking whatever is
// ready after each one and logging every taken body; exits 0 when all went well.
[[noreturn]] void spool_and_take(const Path& perch, const std::string& tag, int count, int go_fd,
                                 const Path& log) {
  char go;
  if (::read(go_fd, &go, 1) != 1) ::_exit(3);
  std::ofstream out(log);
  auto pid = static_cast<std::uint32_t>(::getpid());
  auto take_some = [&]() {
    auto taken = take_ready(perch, taker_stamp(TakenLeg::IdleInject, std::nullopt, pid));
    if (!taken) ::_exit(4);
    for (const auto& m : *taken) out << m.id << ' ' << m.body << '\n';
  };
  for (int i = 0; i < count; ++i) {
    if (!enqueue(perch, tag, tag + "-" + std::to_string(i))) ::_exit(2);
    if (i % 3 == 0) take_some();
  }
  take_some();
  out.close();
  ::_exit(out ? 0 : 5);
}

// A leg that claims rows and dies before it confirms them leaves them to the next take;
// a living claimer keeps its claim, and so does a confirmed one after its taker exits.
TEST(Spool, ClaimsOfADeadTakerGoBackAndAreTakenOnce) {
  TempHome home;
  Path perch = home.perch("relay");
  for (const char* b : {"m1", "m2", "m3"}) ASSERT_TRUE(enqueue(perch, "s", b));

  // A child claims everything, confirms the first row only, and dies.
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    auto mine = claim_inbox(perch, taker_stamp(TakenLeg::RelayBacklog, std::nullopt,
                                               static_cast<std::uint32_t>(::getpid())));
    if (!mine || mine->size() != 3) ::_exit(2);
    const std::int64_t first[] = {(*mine)[0].id};
    ::_exit(confirm_taken(perch, first) ? 0 : 3);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(kid, &st, 0), kid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  // Claimed rows read as taken to everything that only asks what waits.
  EXPECT_EQ(*pending_count(perch), 0u);
  auto audit = audit_rows(perch);
  ASSERT_EQ(audit->size(), 3u);
  for (const auto& r : *audit) EXPECT_TRUE(r.delivered);

  // The next take, of any leg, puts the dead claims back and takes them: once.
  EXPECT_EQ(bodies(*take_for_poll(perch, false, poll_taker())), (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(take_for_poll(perch, false, poll_taker())->empty());
  audit = audit_rows(perch);
  EXPECT_EQ((*audit)[0].taken_pid, kid);  // the confirmed row stays as its taker left it
  EXPECT_EQ((*audit)[1].taken_leg, "hook-poll");
  EXPECT_EQ((*audit)[2].taken_pid, 7);

  // A claim of this living process is left alone until it confirms it.
  ASSERT_TRUE(enqueue(perch, "s", "m4"));
  auto self = claim_inbox(perch, taker_stamp(TakenLeg::RelayBacklog, std::nullopt,
                                             static_cast<std::uint32_t>(::getpid())));
  ASSERT_EQ(self->size(), 1u);
  EXPECT_TRUE(take_for_poll(perch, false, poll_taker())->empty());
  const std::int64_t m4[] = {(*self)[0].id};
  ASSERT_TRUE(confirm_taken(perch, m4));
  EXPECT_TRUE(take_for_poll(perch, false, poll_taker())->empty());
  EXPECT_EQ(audit_rows(perch)->back().taken_leg, "relay-backlog");
}

// A pid that names a process started after the claim is not the claimer.
TEST(Spool, AClaimWhosePidWasReusedGoesBack) {
  TempHome home;
  Path perch = home.perch("reused");
  ASSERT_TRUE(enqueue(perch, "s", "old"));
  // A living process (this one), but the claim's time is from long before it started.
  auto pid = static_cast<std::uint32_t>(::getpid());
  SpoolTaker stale = taker_stamp(TakenLeg::RelayBacklog, std::nullopt, pid);
  stale.at_ms = 1'000'000;  // 1970
  ASSERT_EQ(claim_inbox(perch, stale)->size(), 1u);
  EXPECT_EQ(bodies(*take_for_poll(perch, false, poll_taker())), (std::vector<std::string>{"old"}));
}

TEST(Spool, TwoProcessesSpoolAndTakeWithoutLossOrDoubleTake) {
  TempHome home;
  Path perch = home.perch("shared");  // made by whichever child comes first
  constexpr int kCount = 250;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  std::vector<Path> logs;
  for (const char* tag : {"alpha", "beta"}) {
    Path log = home.path() / (std::string(tag) + ".log");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      spool_and_take(perch, tag, kCount, go[0], log);
    }
    kids.push_back(pid);
    logs.push_back(log);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);

  // Each commit syncs, so on a loaded disk the children take long: they are waited on
  // while they write on, and given up on only once a minute passes with the store and
  // its log as they were.
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  auto next_look = Clock::now() + std::chrono::seconds(1);
  auto written = [&] {
    std::error_code ec;
    std::vector<std::filesystem::file_time_type> at;
    for (const char* f : {"spool.db", "spool.db-wal"}) at.push_back(std::filesystem::last_write_time(perch / f, ec));
    return at;
  };
  auto last = written();
  std::map<pid_t, int> status;
  while (status.size() < kids.size() && Clock::now() < deadline) {
    for (pid_t k : kids) {
      int st = 0;
      if (!status.contains(k) && ::waitpid(k, &st, WNOHANG) == k) status[k] = st;
    }
    if (Clock::now() >= next_look) {
      next_look = Clock::now() + std::chrono::seconds(1);
      if (auto now = written(); now != last) last = now, deadline = Clock::now() + std::chrono::seconds(60);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t k : kids) {
    if (!status.contains(k)) {
      ::kill(k, SIGKILL);
      ::waitpid(k, nullptr, 0);
    }
  }
  ASSERT_EQ(status.size(), kids.size()) << "children wrote nothing for a minute";
  for (auto [k, st] : status) {
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child " << k << " status " << st;
  }

  // Whatever the children left waiting is taken here.
  std::map<std::int64_t, std::string> taken_by;  // id -> who took it
  std::multiset<std::string> seen;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    std::ifstream in(logs[i]);
    std::int64_t id;
    std::string body;
    while (in >> id >> body) {
      EXPECT_FALSE(taken_by.contains(id)) << "row " << id << " taken twice";
      taken_by[id] = std::to_string(kids[i]);
      seen.insert(body);
    }
  }
  auto rest = take_ready(perch, poll_taker());
  ASSERT_TRUE(rest.has_value());
  for (const auto& m : *rest) {
    EXPECT_FALSE(taken_by.contains(m.id)) << "row " << m.id << " taken twice";
    taken_by[m.id] = "7";
    seen.insert(m.body);
  }

  ASSERT_EQ(seen.size(), 2u * kCount);
  for (const char* tag : {"alpha", "beta"}) {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(seen.count(std::string(tag) + "-" + std::to_string(i)), 1u) << tag << i;
    }
  }
  // Every row is delivered and stamped by the process that logged it.
  auto audit = audit_rows(perch);
  ASSERT_TRUE(audit.has_value());
  ASSERT_EQ(audit->size(), 2u * kCount);
  for (const auto& row : *audit) {
    EXPECT_TRUE(row.delivered);
    ASSERT_TRUE(row.taken_pid.has_value());
    EXPECT_EQ(std::to_string(*row.taken_pid), taken_by[row.id]) << row.id;
  }
  EXPECT_EQ(*pending_count(perch), 0u);
}

TEST(Spool, TwoProcessesSpoolTheSameOperationOnce) {
  TempHome home;
  Path perch = home.perch("wan");
  ASSERT_TRUE(spool::open(perch).has_value());
  constexpr int kOps = 150;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      for (int i = 0; i < kOps; ++i) {
        // A write that met the other's lock past its budget (their syncs on a loaded
        // disk) is sent again, as its sender would: the operation's id keeps it once.
        for (int tries = 1;; ++tries) {
          auto r = enqueue_wan_once(perch, "peer", "op-" + std::to_string(i), "op-" + std::to_string(i));
          if (r) break;
          if (!r.error().busy() || tries == 5) {
            std::fprintf(stderr, "op-%d: %s\n", i, r.error().text().c_str());
            ::_exit(2);
          }
        }
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  for (pid_t k : kids) {
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(k, &st, WNOHANG) != k) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(k, SIGKILL);
        ::waitpid(k, &st, 0);
        FAIL() << "child did not finish";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto waiting = list_undelivered(perch);
  ASSERT_TRUE(waiting.has_value());
  ASSERT_EQ(waiting->size(), static_cast<std::size_t>(kOps));
  std::set<std::string> unique;
  for (const auto& w : *waiting) unique.insert(w.body);
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kOps));
}

}  // namespace
}  // namespace qel::store::spool

#include "daemon/node/store_hold.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "store/db/msgid.hpp"
#include "store/db/spool.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "platform/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace hold = qel::daemon::store_hold;
namespace spool = qel::store::spool;

bool holds(const std::vector<fs::path>& list, const fs::path& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

TEST(StoreHold, ListsOnlyStoresThatExist) {
  qel::test::TempHome home;
  EXPECT_TRUE(hold::stores_to_hold().empty());
  fs::create_directories(home.perch("bare"));
  ASSERT_TRUE(spool::enqueue(home.perch("busy"), "a", "one"));
  ASSERT_TRUE(qel::store::msgid::assign(home.path(), "busy", "a", "one", 1, std::nullopt));
  auto list = hold::stores_to_hold();
  EXPECT_TRUE(holds(list, home.perch("busy") / "spool.db"));
  EXPECT_TRUE(holds(list, qel::store::msgid::index_path(home.path())));
  EXPECT_FALSE(holds(list, home.perch("bare") / "spool.db"));
  EXPECT_EQ(list.size(), 2u);
}

// Only the spools written last are held, so that a node with many endpoints does not
// spend a descriptor budget on idle ones.
TEST(StoreHold, HoldsTheSpoolsWrittenLastUpToItsBound) {
  qel::test::TempHome home;
  const std::size_t n = hold::kMaxHeldSpools + 8;
  auto now = fs::file_time_type::clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto dir = home.perch("e" + std::to_string(i));
    ASSERT_TRUE(spool::enqueue(dir, "a", "one"));
    // e0 is the oldest, e<n-1> the newest.
    fs::last_write_time(dir / "spool.db", now - std::chrono::hours(n - i));
  }
  auto list = hold::stores_to_hold();
  ASSERT_EQ(list.size(), hold::kMaxHeldSpools);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_EQ(holds(list, home.perch("e" + std::to_string(i)) / "spool.db"), i >= n - hold::kMaxHeldSpools) << i;
  // A held spool's last writes are in its log: a fresh log counts as a fresh spool.
  std::ofstream(home.perch("e0") / "spool.db-wal").put('\0');
  list = hold::stores_to_hold();
  EXPECT_TRUE(holds(list, home.perch("e0") / "spool.db"));
  EXPECT_FALSE(holds(list, home.perch("e" + std::to_string(n - hold::kMaxHeldSpools)) / "spool.db"));
}

// Held, an operation's close is not the last one, so the log stays; an endpoint removed
// meanwhile goes whole, and what is written to a store made again under the same name
// is all there after the holder has let the old one go.
TEST(StoreHold, KeepsTheLogWithoutBringingBackARemovedStore) {
  qel::test::TempHome home;
  auto dir = home.perch("busy");
  ASSERT_TRUE(spool::enqueue(dir, "a", "one"));
  std::stop_source stop;
  qel::platform::threads::Crew holder;
  ASSERT_TRUE(hold::start(holder, stop.get_token(), 10ms));
  EXPECT_TRUE(qel::test::wait_until(
      [&] {
        (void)spool::enqueue(dir, "a", "more");
        return fs::exists(dir / "spool.db-wal");
      },
      10s, 20ms));

  fs::remove_all(dir);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir));

  for (const char* body : {"two", "three", "four"}) {
    ASSERT_TRUE(spool::enqueue(dir, "b", body));
    std::this_thread::sleep_for(30ms);
  }
  stop.request_stop();
  holder.join();  // the holder has let every store go
  auto rows = spool::list_undelivered(dir);
  ASSERT_TRUE(rows);
  std::vector<std::string> bodies;
  for (const auto& r : *rows) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"two", "three", "four"}));
}

// What is made after the holder started, in a perch made after it too, is held: its
// log outlives the writer's close.
TEST(StoreHold, HoldsStoresMadeAfterItStarted) {
  qel::test::TempHome home;
  std::stop_source stop;
  qel::platform::threads::Crew holder;
  ASSERT_TRUE(hold::start(holder, stop.get_token(), 10ms));
  auto dir = home.perch("later");
  EXPECT_TRUE(qel::test::wait_until(
      [&] {
        (void)spool::enqueue(dir, "a", "one");
        (void)qel::store::msgid::assign(home.path(), "later", "a", "one", 1, std::nullopt);
        return fs::exists(dir / "spool.db-wal") && fs::exists(qel::store::msgid::index_path(home.path()).string() + "-wal");
      },
      10s, 20ms));
  stop.request_stop();
}

// With no stop of its own, the holder ends with its owner: once the owner is gone an
// operation's close is the last one again, and the log goes with it.
TEST(StoreHold, EndsWithItsOwnerAndLetsTheStoresGo) {
  qel::test::TempHome home;
  auto dir = home.perch("busy");
  ASSERT_TRUE(spool::enqueue(dir, "a", "one"));
  {
    qel::platform::threads::Crew holder;
    ASSERT_TRUE(hold::start(holder, {}, 10ms));
    ASSERT_TRUE(qel::test::wait_until(
        [&] {
          (void)spool::enqueue(dir, "a", "more");
          return fs::exists(dir / "spool.db-wal");
        },
        10s, 20ms));
  }
  ASSERT_TRUE(spool::enqueue(dir, "a", "after"));
  EXPECT_FALSE(fs::exists(dir / "spool.db-wal"));
}

}  // namespace

// A directory watch: news of a named entry made, moved in or removed, none of another
// name, a stop that ends the wait, and the timer it falls back to where there is
// nothing to watch.
#include "platform/fs/dir_watch.hpp"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_home.hpp"

namespace qel::platform::fs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DirWatch, NamedEntriesBringNewsAndOthersDoNot) {
  test::TempDir dir;
  DirWatch w(dir.path(), {"kick"}, 200ms);
  ASSERT_TRUE(w.watching());
  std::ofstream(dir.path() / "other") << "x";
  EXPECT_FALSE(w.wait({}, Clock::now() + 200ms)) << "another name is no news";

  std::ofstream(dir.path() / "kick.tmp") << "";
  std::filesystem::rename(dir.path() / "kick.tmp", dir.path() / "kick");
  EXPECT_TRUE(w.wait({}, Clock::now() + 30s)) << "moved in";
  EXPECT_FALSE(w.wait({}, Clock::now() + 100ms)) << "the news was taken";
  std::filesystem::remove(dir.path() / "kick");
  EXPECT_TRUE(w.wait({}, Clock::now() + 30s)) << "removed";
  std::ofstream(dir.path() / "kick") << "";
  EXPECT_TRUE(w.wait({}, Clock::now() + 30s)) << "made";
}

TEST(DirWatch, AStopEndsTheWait) {
  test::TempDir dir;
  DirWatch w(dir.path(), {}, 200ms);
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_FALSE(w.wait(stop.get_token(), Clock::now() + 60s));
  t.join();
  EXPECT_FALSE(w.wait(stop.get_token(), Clock::now() + 60s)) << "stopped stays stopped";
}

TEST(DirWatch, WithNothingToWatchEachStepIsNews) {
  test::TempDir dir;
  DirWatch w(dir.path() / "missing", {}, 20ms);
  EXPECT_FALSE(w.watching());
  EXPECT_TRUE(w.wait({}, Clock::now() + 60s)) << "a step short of the deadline: look";
  EXPECT_FALSE(w.wait({}, Clock::now() + 5ms)) << "the deadline first";

  // A watched directory that goes away leaves the watch to the timer.
  std::filesystem::create_directories(dir.path() / "gone");
  DirWatch lost(dir.path() / "gone", {}, 20ms);
  ASSERT_TRUE(lost.watching());
  std::filesystem::remove(dir.path() / "gone");
  EXPECT_TRUE(lost.wait({}, Clock::now() + 30s));
  EXPECT_FALSE(lost.watching());
}

// A descriptor of the caller's that reads ready ends the wait at once, watched or not,
// and stays news until its owner takes what woke it.
TEST(DirWatch, ADescriptorOfTheCallersThatReadsReadyIsNews) {
  test::TempDir dir;
  Fd ready(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(ready);
  DirWatch watched(dir.path(), {"kick"}, 200ms);
  DirWatch unwatched(dir.path() / "missing", {}, 60s);
  for (DirWatch* w : {&watched, &unwatched}) {
    EXPECT_FALSE(w->wait({}, Clock::now() + 50ms, ready.get())) << w->watching() << ": nothing to read";
    std::uint64_t one = 1;
    ASSERT_EQ(::write(ready.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(w->wait({}, Clock::now() + 60s, ready.get())) << w->watching();
    EXPECT_TRUE(w->wait({}, Clock::now() + 60s, ready.get())) << w->watching() << ": not taken yet";
    std::uint64_t n = 0;
    ASSERT_EQ(::read(ready.get(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
    EXPECT_FALSE(w->wait({}, Clock::now() + 50ms, ready.get())) << w->watching() << ": taken";
  }
}

}  // namespace
}  // namespace qel::platform::fs

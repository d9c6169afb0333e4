// Purge with a real daemon: an endpoint whose session the broker runs is refused as an
// online one is, whether or not the session ever bound, and `--force` stops it first;
// PURGED comes only when nothing of it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"
#include "platform/fs/flock.hpp"
#include "support/regex.hpp"

namespace {
namespace purge_e2e {

namespace fs = std::filesystem;

using qel::e2e::eventually;
using qel::e2e::slurp;

// Gone, or only a zombie its parent has not reaped yet.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
}

class PurgeE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }
  qel::e2e::AdapterHome h_{"qel-pg"};
};

TEST_F(PurgeE2e, AnEndpointWhoseSessionRunsIsPurgedOnlyOnceNothingOfItRuns) {
  // A harness that never binds: its endpoint is listed UNBOUND while the broker runs it.
  qel::e2e::harness_adapter(h_.t, "idle", "exec sleep 2147483647\n", false);
  ASSERT_EQ(h_.qel({"endpoint", "create", "ub", "--adapter", "idle"}).code, 0);
  auto started = h_.qel({"endpoint", "start", "ub"});
  ASSERT_EQ(started.code, 0) << started.err;
  const auto pid = qel::test::first_capture(started.err, "ENDPOINT_RUN:ub adapter=idle session=\\S+ pid=([0-9]+)");
  ASSERT_TRUE(pid) << started.err;
  const auto session = static_cast<pid_t>(std::stol(*pid));
  auto listed = h_.qel({"endpoint", "list"});
  ASSERT_TRUE(qel::test::contains_match(listed.out, "ub +\\S+ +live_agent +UNBOUND")) << listed.out << listed.err;

  auto refused = h_.qel({"endpoint", "purge", "ub", "--yes"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_EQ(refused.err,
            "PURGE_REFUSED:ub: a session of it is running — purge is offline-only. Stop it first (`qel endpoint stop "
            "ub`) or pass --force to stop-then-purge; nothing was purged.\n");
  EXPECT_TRUE(fs::exists(h_.t.home / "vunery/ub/info.json"));
  EXPECT_FALSE(process_gone(session));

  auto forced = h_.qel({"endpoint", "purge", "ub", "--yes", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.err.find("PURGED:ub\n"), std::string::npos) << forced.err;
  EXPECT_TRUE(process_gone(session)) << forced.err;
  EXPECT_FALSE(fs::exists(h_.t.home / "vunery/ub"));
}

// The purge changes this node's registry rows only under the lock every writer of those
// files holds: held elsewhere, the rows stay as they are and the purge says they go at
// the next registry tick; once it is free they are dropped with the purge.
TEST_F(PurgeE2e, ThePurgeDropsItsRegistryRowsOnlyUnderTheRegistryLock) {
  ASSERT_NO_FATAL_FAILURE(h_.hold_subnet("lab"));
  ASSERT_EQ(h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()}).code, 0);
  const fs::path rows = h_.t.home / "identity/registry/lab.json";
  const auto row_of = [&](const std::string& id) { return slurp(rows).find("\"" + id + "\"") != std::string::npos; };
  for (const std::string id : {"held", "free"}) ASSERT_EQ(h_.qel({"endpoint", "create", id}).code, 0);
  ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
  ASSERT_TRUE(eventually([&] { return row_of("held") && row_of("free"); }, std::chrono::seconds(60))) << slurp(rows);

  {
    auto lock = qel::platform::FileLock::acquire(h_.t.home / "identity/registry.lock",
                                                 qel::platform::FileLock::Mode::Exclusive);
    ASSERT_TRUE(lock);
    auto purged = h_.qel({"endpoint", "purge", "held", "--yes"});
    EXPECT_EQ(purged.code, 0) << purged.err;
    EXPECT_TRUE(qel::test::contains_match(
        purged.err, "^WARN: this node's registry rows of 'held' were not dropped now \\(.*\\); the daemon drops them at "
                    "its next registry tick\nPURGED:held\n$"))
        << purged.err;
    EXPECT_TRUE(row_of("held")) << slurp(rows);
  }
  auto purged = h_.qel({"endpoint", "purge", "free", "--yes"});
  EXPECT_EQ(purged.err, "PURGED:free\n");
  // A registry write the brain began before the purge may put its last view back once;
  // the tick the purge asks for drops the row for good.
  EXPECT_TRUE(eventually([&] { return !row_of("free"); }, std::chrono::seconds(30))) << slurp(rows);
  (void)h_.qel({"node", "stop", "--force"});
}

}  // namespace purge_e2e
}  // namespace

// Waker records and the kill of a recorded waker: only a provably ours process dies.
#include <gtest/gtest.h>

#include <unistd.h>

#include "client/shell/shell_waker.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/process.hpp"
#include "platform/proc/proctree.hpp"
#include "daemon/shell_test_fixture.hpp"

namespace qel::daemon::testing {
namespace {

using namespace qel::client;
using namespace shellboot;

class ShellWakerTest : public ShellHomeTest {
 protected:
  void SetUp() override {
    ShellHomeTest::SetUp();
    dir_s_ = shell_dir("alice", "s");
    std::filesystem::create_directories(dir_s_);
  }
  platform::ChildProcess sleeper() {
    platform::SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.null_stdio = true;
    auto c = platform::spawn(o);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  fs::path dir_s_;
};

TEST_F(ShellWakerTest, RecordsRoundTripAndReadLeniently) {
  client::shellboot::write_waker_record(dir_s_, static_cast<std::uint32_t>(::getpid()));
  auto rec = client::shellboot::read_waker_record(dir_s_);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(rec->created, platform::proc::creation_time(::getpid()));

  for (auto [text, pid, created] : std::vector<std::tuple<std::string, std::optional<std::uint32_t>,
                                                          std::optional<std::uint64_t>>>{
           {" +12 \n 34 ", 12, 34}, {"12\nx", 12, std::nullopt}, {"x\n34", std::nullopt, std::nullopt},
           {"4294967296", std::nullopt, std::nullopt}}) {
    ASSERT_TRUE(platform::fs::write_file(client::shellboot::waker_pid_path(dir_s_), text));
    auto r = client::shellboot::read_waker_record(dir_s_);
    EXPECT_EQ(r ? std::optional(r->pid) : std::nullopt, pid) << text;
    if (r) {
      EXPECT_EQ(r->created, created) << text;
    }
  }
}

TEST_F(ShellWakerTest, KillActsOnlyOnAProvenWaker) {
  auto child = sleeper();
  auto pid = static_cast<std::uint32_t>(child.pid());

  // Unreadable: neither killed nor removed.
  ASSERT_TRUE(platform::fs::write_file(client::shellboot::waker_pid_path(dir_s_), "not a pid\n" + std::to_string(pid)));
  client::shellboot::kill_recorded_waker(dir_s_);
  EXPECT_TRUE(platform::fs::exists_no_follow(client::shellboot::waker_pid_path(dir_s_)));
  EXPECT_FALSE(child.try_wait().value());

  // A recycled pid (another start time): the record goes, the process stays.
  auto ct = *platform::proc::creation_time(pid);
  ASSERT_TRUE(platform::fs::write_file(client::shellboot::waker_pid_path(dir_s_), std::to_string(pid) + "\n" + std::to_string(ct + 1)));
  client::shellboot::kill_recorded_waker(dir_s_);
  EXPECT_FALSE(platform::fs::exists_no_follow(client::shellboot::waker_pid_path(dir_s_)));
  EXPECT_FALSE(child.try_wait().value());

  // Pid 0: removed, nothing killed.
  ASSERT_TRUE(platform::fs::write_file(client::shellboot::waker_pid_path(dir_s_), "0"));
  client::shellboot::kill_recorded_waker(dir_s_);
  EXPECT_FALSE(platform::fs::exists_no_follow(client::shellboot::waker_pid_path(dir_s_)));

  // Ours: killed and removed.
  client::shellboot::write_waker_record(dir_s_, pid);
  kill_recorded_waker(dir_s_);
  EXPECT_FALSE(platform::fs::exists_no_follow(client::shellboot::waker_pid_path(dir_s_)));
  auto st = child.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  ASSERT_TRUE(platform::fs::write_file(client::shellboot::waker_gaveup_path(dir_s_), ""));
  client::shellboot::clear_waker_gaveup(dir_s_);
  client::shellboot::clear_waker_gaveup(dir_s_);
  EXPECT_FALSE(platform::fs::exists_no_follow(client::shellboot::waker_gaveup_path(dir_s_)));
}

TEST_F(ShellWakerTest, TreeKillReachesGrandchildrenAndPidZeroIsANoOp) {
  shellhost::taskkill_tree(0);
  platform::SpawnOptions o;
  o.program = "sh";
  auto pidfile = dir_ / "gc.pid";
  o.args = {"-c", "sleep 30 & echo $! > " + pidfile.string() + "; wait"};
  o.null_stdio = true;
  o.new_session = true;
  auto c = platform::spawn(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(daemon::testing::wait_for([&] {
    auto t = platform::fs::read_file(pidfile);
    return t && !t->empty() && t->back() == '\n';
  }));
  auto gc = static_cast<std::uint32_t>(std::stoul(*platform::fs::read_file(pidfile)));
  auto d = platform::proctree::descendants(static_cast<std::uint32_t>(c->pid()));
  EXPECT_NE(std::find(d.begin(), d.end(), gc), d.end());
  shellhost::taskkill_tree(static_cast<std::uint32_t>(c->pid()));
  ASSERT_TRUE(c->wait());
  EXPECT_TRUE(daemon::testing::wait_for([&] { return daemon::testing::pid_gone(gc); }, 3s));
}

}  // namespace
}  // namespace qel::daemon::testing

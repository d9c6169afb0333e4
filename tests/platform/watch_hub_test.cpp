#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process_end.hpp"
#include "platform/watch_hub.hpp"
#include "platform/fd.hpp"
#include "platform/proc/process.hpp"
#include "platform/threads.hpp"
#include "support/wait.hpp"

using namespace qel::platform;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<ChildProcess> spawn_sh(const std::string& script, int stdin_fd = -1) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.stdin_fd = stdin_fd;
  auto c = spawn(o);
  EXPECT_TRUE(c.has_value());
  return c ? std::make_shared<ChildProcess>(std::move(*c)) : nullptr;
}

struct Seen {
  std::atomic<int> calls{0};
  std::promise<std::optional<ExitStatus>> status;
};

// The callback waits on the child as the session's exit work does.
void watch_and_wait(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<Seen>& seen) {
  auto r = watch_hub::on_exit(*child, [child, seen] {
    auto st = child->wait();
    if (seen->calls.fetch_add(1) == 0) seen->status.set_value(st ? std::optional(*st) : std::nullopt);
  });
  ASSERT_TRUE(r.has_value());
}

TEST(WatchHub, EachChildIsReportedOnceWithItsStatus) {
  struct Case {
    const char* script;
    std::uint32_t code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"sleep 0.2; exit 7", 7, std::nullopt},
      {"kill -9 $$", 128 + 9, 9},
  };
  std::vector<std::shared_ptr<ChildProcess>> children;
  std::vector<std::shared_ptr<Seen>> seen;
  for (const auto& c : cases) {
    children.push_back(spawn_sh(c.script));
    ASSERT_TRUE(children.back());
    seen.push_back(std::make_shared<Seen>());
    watch_and_wait(children.back(), seen.back());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    auto f = seen[i]->status.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto st = f.get();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, cases[i].code);
    EXPECT_EQ(st->signal, cases[i].signal);
  }
  // Nothing is reported twice, however long the watcher goes on.
  auto late = spawn_sh("exit 0");
  auto late_seen = std::make_shared<Seen>();
  watch_and_wait(late, late_seen);
  ASSERT_EQ(late_seen->status.get_future().wait_for(20s), std::future_status::ready);
  for (auto& s : seen) EXPECT_EQ(s->calls.load(), 1);
}

TEST(WatchHub, ChildThatEndedBeforeTheWatchIsStillReported) {
  auto child = spawn_sh("exit 5");
  ASSERT_TRUE(child);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  auto seen = std::make_shared<Seen>();
  watch_and_wait(child, seen);
  auto f = seen->status.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto st = f.get();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 5u);
}

TEST(WatchHub, RunningChildIsNotReportedAndSlowCallbacksDoNotHoldOthers) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Fd read_end(in[0]), write_end(in[1]);
  auto reader = spawn_sh("read line", read_end.get());  // ends when its input closes
  ASSERT_TRUE(reader);
  read_end.reset();

  // The first child's callback holds until the reader's callback has run: were they
  // run one after another on the watching thread, the second would never come.
  auto second_ran = std::make_shared<std::promise<void>>();
  auto second_future = second_ran->get_future().share();
  auto first = spawn_sh("exit 0");
  ASSERT_TRUE(first);
  auto first_done = std::make_shared<std::promise<bool>>();
  auto first_future = first_done->get_future();
  auto first_started = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(watch_hub::on_exit(*first, [first_done, first, second_future, first_started] {
                (void)first->wait();
                first_started->store(true);
                first_done->set_value(second_future.wait_for(20s) == std::future_status::ready);
              }).has_value());
  auto reader_called = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(watch_hub::on_exit(*reader, [reader, reader_called, second_ran] {
                (void)reader->wait();
                reader_called->store(true);
                second_ran->set_value();
              }).has_value());

  ASSERT_TRUE(qel::test::wait_until([&] { return first_started->load(); }, 20s));
  EXPECT_FALSE(reader_called->load());  // still reading its input
  write_end.reset();
  ASSERT_EQ(first_future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first_future.get());
  EXPECT_TRUE(reader_called->load());
}

}  // namespace

namespace {

// A reader that answers false has its descriptor closed by the hub: the writer is told.
TEST(WatchHub, ReaderThatStopsHasItsDescriptorClosed) {
  ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd read_end(p[0]), write_end(p[1]);
  auto got = std::make_shared<std::promise<std::string>>();
  ASSERT_TRUE(watch_hub::on_readable(std::move(read_end), [got](int fd) {
                char buf[64];
                ssize_t n = ::read(fd, buf, sizeof buf);
                got->set_value(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
                return false;
              }).has_value());
  ASSERT_EQ(::write(write_end.get(), "stop", 4), 4);
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "stop");
  EXPECT_TRUE(qel::test::wait_until([&] { return ::write(write_end.get(), "x", 1) < 0 && errno == EPIPE; }, 20s));
}

}  // namespace

namespace {

// The system gave no pidfd: the end is looked for without reaping, so the callback's own
// wait still gets the status.
TEST(WatchHub, ChildWithoutAPidfdIsReportedOnceItEnds) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Fd read_end(in[0]), write_end(in[1]);
  auto real = spawn_sh("read line; exit 4", read_end.get());
  ASSERT_TRUE(real);
  read_end.reset();
  auto bare = std::make_shared<ChildProcess>(real->pid(), Fd());
  auto seen = std::make_shared<Seen>();
  watch_and_wait(bare, seen);
  auto f = seen->status.get_future();
  EXPECT_EQ(seen->calls.load(), 0) << "it still reads its input";
  write_end.reset();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto st = f.get();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 4u);
}

// Run in a fresh process (the death test's own): the hub waits on a pipe that stays
// quiet and a child without a pidfd that still runs, and the end of the process stops
// and joins both. A hang is cut short.
[[noreturn]] void end_the_process_with_the_hub_waiting() {
  ::alarm(60);
  int p[2], in[2];
  if (::pipe2(p, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) std::_Exit(1);
  Fd quiet_write(p[1]), child_in(in[1]);
  if (!watch_hub::on_readable(Fd(p[0]), [](int) { return true; })) std::_Exit(1);
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "read line"};
  o.stdin_fd = in[0];
  auto child = spawn(o);
  ::close(in[0]);
  if (!child) std::_Exit(1);
  ChildProcess bare(child->pid(), Fd());
  if (!watch_hub::on_exit(bare, [] {})) std::_Exit(1);
  qel::test::exit_after_process_end(2);  // they do wait
}

TEST(WatchHub, TheEndOfTheProcessStopsTheHubAndItsWaiters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_the_process_with_the_hub_waiting(), testing::ExitedWithCode(3), "");
}

}  // namespace

// qel send on one node without a daemon: the live mailbox link and the spool.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/link.hpp"
#include "store/perch.hpp"
#include "store/spool.hpp"
#include "store/store_test_home.hpp"

namespace {

struct Run {
  int code = -1;
  std::string err;
};

// qel with `args`, `input` on standard input, under the test's QEL_HOME; bounded to 20 s.
Run qel_send(std::vector<std::string> args, const std::string& input) {
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::unsetenv("CLICOLOR_FORCE");
    ::unsetenv("FORCE_COLOR");
    ::unsetenv("QEL_SESSION_ID");
    std::vector<char*> argv{const_cast<char*>(QEL_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(QEL_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Run r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "qel send did not finish";
      break;
    }
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void make_perch(const std::string& id, bool ready) {
  auto dir = qel::store::perch::endpoint_dir(id);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "info.json") << "{\"id\":\"" << id << "\",\"status\":\"online\",\"pid\":" << ::getpid() << "}";
  if (ready) std::ofstream(dir / "ready");
}

}  // namespace

TEST(SendOneNode, QueuedWhenNobodyListensThenDrained) {
  TestHome home;
  make_perch("inbox", false);
  auto r = qel_send({"send", "inbox", "--from", "ops:alice"}, "  hello there \n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("QUEUED:inbox"), std::string::npos) << r.err;
  auto rows = qel::store::spool::drain_inbox(
      qel::store::perch::endpoint_dir("inbox"),
      qel::store::spool::taker_stamp(qel::store::spool::TakenLeg::HookPoll, {}, {}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "ops:alice");
  // The short id makes it an EVENT that carries the trimmed body.
  EXPECT_TRUE((*rows)[0].body.starts_with("<EVENT type=\"msg\" from=\"ops:alice\" msg-id=\"")) << (*rows)[0].body;
  EXPECT_TRUE((*rows)[0].body.ends_with(">hello there</EVENT>"));
}

TEST(SendOneNode, LiveListenerGetsTheFrame) {
  TestHome home;
  make_perch("agent", true);
  auto l = qel::live::bind_perch_listener("agent", 5000);
  ASSERT_TRUE(l) << l.error();
  std::optional<qel::live::Frame> got;
  std::thread t([&] { got = qel::live::serve_perch(*l); });
  auto r = qel_send({"send", "agent", "--from", "ops:bob"}, "ping");
  t.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("SENT:agent"), std::string::npos) << r.err;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "ops:bob");
  EXPECT_TRUE(got->body.ends_with(">ping</EVENT>")) << got->body;
}

TEST(SendOneNode, RefusalsAndWindows) {
  TestHome home;
  make_perch("t", true);
  auto empty = qel_send({"send", "t"}, " \n\t ");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("EMPTY_MSG: refusing to send empty message to t"), std::string::npos) << empty.err;

  auto absent = qel_send({"send", "ghost", "--active-only"}, "x");
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("NO_PERCH:ghost is not listening (active-only stays local-only)"), std::string::npos)
      << absent.err;

  // A live endpoint still takes an active-only message through its spool.
  auto deferred = qel_send({"send", "t", "--active-only"}, "later");
  EXPECT_EQ(deferred.code, 0) << deferred.err;
  EXPECT_NE(deferred.err.find("DEFERRED:t"), std::string::npos) << deferred.err;
  auto n = qel::store::spool::pending_count(qel::store::perch::endpoint_dir("t"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);

  auto big = qel_send({"send", "t"}, std::string(qel::live::kMaxBodyBytes + 1, 'a'));
  EXPECT_EQ(big.code, 1);
  EXPECT_NE(big.err.find("TOO_LARGE:t"), std::string::npos) << big.err;
}

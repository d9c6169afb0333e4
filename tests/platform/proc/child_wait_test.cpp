// Waiting on a child through its pidfd, and the bounded pipe ends a streaming child is
// fed and read through.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "platform/proc/child_pipes.hpp"
#include "platform/proc/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace pipes = qel::platform::child_pipes;
using qel::platform::IoKind;

qel::platform::SpawnOptions sh(std::string script) {
  qel::platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.null_stdio = true;
  return o;
}

// The child holds until its input ends, so nothing but that can end it.
TEST(ChildWait, TheExitEndsTheWaitAndNotTheLimit) {
  struct Case {
    const char* script;
    std::uint32_t code;
    std::optional<int> signal;
  } cases[] = {
      {"read x; exit 7", 7, std::nullopt},
      {"read x; kill -9 $$", 128 + 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto in = pipes::make_pipe();
    ASSERT_TRUE(in);
    auto o = sh(c.script);
    o.stdin_fd = in->read.get();
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    in->read.reset();
    auto early = child->wait_for(20ms);
    ASSERT_TRUE(early) << early.error().text;
    EXPECT_FALSE(*early) << "it still waits for its input";

    in->write.reset();
    auto st = child->wait_for(60s);
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(*st) << "it ended once its input closed";
    EXPECT_EQ((*st)->code, c.code);
    EXPECT_EQ((*st)->signal, c.signal);
    EXPECT_EQ(child->wait().value().code, c.code) << "the same status again";
  }
}

TEST(ChildPipes, WritesEndOnAGoneOrStalledReaderAndReadsOnSilence) {
  const std::string lots(4 << 20, 'x');
  auto gone = pipes::make_pipe();
  ASSERT_TRUE(gone);
  gone->read.reset();
  auto w = pipes::write_all(gone->write, "bytes", 30s);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(IoKind::BrokenPipe)) << w.error().text;

  auto stalled = pipes::make_pipe();
  ASSERT_TRUE(stalled);
  w = pipes::write_all(stalled->write, lots, 20ms);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(IoKind::TimedOut)) << w.error().text;

  char buf[16];
  auto quiet = pipes::make_pipe();
  ASSERT_TRUE(quiet);
  auto r = pipes::read_some(quiet->read, buf, sizeof buf, 20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(IoKind::TimedOut));
  ASSERT_TRUE(pipes::write_all(quiet->write, "hi", 30s));
  quiet->write.reset();
  EXPECT_EQ(pipes::read_some(quiet->read, buf, sizeof buf, 30s).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "hi");
  EXPECT_EQ(pipes::read_some(quiet->read, buf, sizeof buf, 30s).value(), 0u) << "the end";
}

TEST(ChildPipes, ARunToItsEndCollectsItsOutputAndOneOverItsLimitIsKilled) {
  const std::string input(300 * 1024, 'i');
  auto r = pipes::run_to_end(sh("cat; echo said >&2; exit 3"), input, 60s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "said\n");
  EXPECT_EQ(r->status.code, 3u);

  // Its input never ends, so only the limit ends it.
  auto in = pipes::make_pipe();
  ASSERT_TRUE(in);
  auto o = sh("read x");
  o.stdin_fd = in->read.get();
  auto over = pipes::run_to_end(o, std::nullopt, 50ms);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(IoKind::TimedOut)) << over.error().text;
}

}  // namespace

// The reader and feeder threads of a child's pipes, and who lets them go.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "support/process_end.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/child_pipes.hpp"
#include "platform/threads.hpp"

namespace {

using namespace std::chrono_literals;
namespace pipes = qel::platform::child_pipes;
namespace threads = qel::platform::threads;

void put(const qel::platform::Fd& fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(ChildPipes, TheTextComesOnceThePipeEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
    std::string want;
  } cases[] = {
      {"utf-8 as text", "h\xc3\xa9llo\n", true, "h\xc3\xa9llo\n"},
      {"not utf-8 as text", "a\xff", true, ""},
      {"not utf-8 as bytes", "a\xff", false, "a\xff"},
      {"nothing", "", true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pipes::make_pipe();
    ASSERT_TRUE(p);
    auto out = pipes::start_reader(std::move(p->read), c.text);
    put(p->write, c.bytes);
    EXPECT_NE(out.wait_until(std::chrono::steady_clock::now() + 20ms), std::future_status::ready)
        << "the pipe is still open";
    p->write.reset();
    EXPECT_EQ(pipes::take(out), c.want);
  }
}

// A holder of the text alone still gets it; the thread is then the process's.
TEST(ChildPipes, TheTextHeldAsAFutureStillComes) {
  auto p = pipes::make_pipe();
  ASSERT_TRUE(p);
  std::future<std::string> f = pipes::start_reader(std::move(p->read), true);
  put(p->write, "kept");
  p->write.reset();
  EXPECT_EQ(pipes::take(f), "kept");
}

// The writer is still open, as a program's grandchild may keep it: letting the reader go
// must not wait for the pipe's end, and its thread has closed the read end by then.
TEST(ChildPipes, LettingTheReaderGoEndsItsThreadWithThePipeStillOpen) {
  qel::platform::ignore_sigpipe();
  auto p = pipes::make_pipe();
  ASSERT_TRUE(p);
  {
    auto out = pipes::start_reader(std::move(p->read), true);
    put(p->write, "half");
  }
  errno = 0;
  EXPECT_EQ(::write(p->write.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE) << "the reader's thread still holds the pipe";

  // Taken or moved over, the same.
  auto q = pipes::make_pipe();
  ASSERT_TRUE(q);
  auto first = pipes::start_reader(std::move(q->read), true);
  auto second = pipes::start_reader(std::move(pipes::make_pipe()->read), true);
  second = std::move(first);  // the one it held is let go, this one kept
  put(q->write, "moved");
  q->write.reset();
  EXPECT_EQ(pipes::take(second), "moved");
}

TEST(ChildPipes, TheFeederWritesEverythingThenCloses) {
  auto p = pipes::make_pipe();
  ASSERT_TRUE(p);
  const std::string input(1 << 20, 'x');  // far more than the pipe holds
  pipes::start_feeder(std::move(p->write), input);
  auto got = pipes::start_reader(std::move(p->read), true);
  EXPECT_EQ(pipes::take(got), input);
}

// Run in a fresh process (the death test's own): nothing reads the feeder's pipe nor
// ends the reader's, and the end of the process still stops and joins both. A hang is
// cut short.
[[noreturn]] void end_the_process_with_pipes_waiting() {
  ::alarm(60);
  auto in = pipes::make_pipe();
  auto out = pipes::make_pipe();
  if (!in || !out) std::_Exit(1);
  pipes::start_feeder(std::move(in->write), std::string(1 << 20, 'x'));
  std::future<std::string> kept = pipes::start_reader(std::move(out->read), true);
  qel::test::exit_after_process_end(2);  // they do wait
}

TEST(ChildPipes, TheEndOfTheProcessStopsAFeederAndAReaderLeftWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_the_process_with_pipes_waiting(), testing::ExitedWithCode(3), "");
}

}  // namespace

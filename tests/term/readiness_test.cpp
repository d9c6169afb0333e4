// The foreground look of a real pseudo-terminal: which programs count as waiting for
// input, read from /proc without writing a byte into the terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/wait.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "term/readiness.hpp"

using namespace qel::term;
using namespace std::chrono_literals;

namespace {

struct Drain : OutputSink {
  void deliver(std::string_view) override {}
};

// The command name of the terminal's foreground process, once it has one.
std::string foreground_comm(PtySurface& s) {
  pid_t g;
  {
    std::lock_guard l(s.master_mu);
    g = ::tcgetpgrp(s.master.get());
  }
  std::string comm;
  std::ifstream("/proc/" + std::to_string(g) + "/comm") >> comm;
  return comm;
}

}  // namespace

TEST(ForegroundReadiness, ReadersCountAndOthersDoNot) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::string comm;  // the foreground process to wait for before looking
    bool waiting;
  };
  const Case cases[] = {
      {"canonical line read", "/bin/sh", {"-c", "exec head -n1"}, "head", true},
      {"raw-mode reader, like a harness", "/bin/sh", {"-c", "stty raw -echo; exec cat"}, "cat", true},
      {"interactive bash at its prompt", "/bin/bash", {"--norc", "--noprofile", "-i"}, "bash", true},
      {"idle program that never reads", "/bin/sh", {"-c", "exec sleep 600"}, "sleep", false},
      {"busy program", "/bin/sh", {"-c", "exec awk 'BEGIN { while (1) {} }'"}, "awk", false},
      {"shell waiting on its foreground job", "/bin/bash", {"--norc", "--noprofile", "-c", "sleep 600; true"}, "bash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = pty::spawn_surface(c.program, c.args, 24, 80, std::nullopt, {});
    ASSERT_TRUE(s) << s.error().to_string();
    auto h = reader::start_reader(**s, std::make_shared<Drain>(), nullptr);
    ASSERT_TRUE(h);
    ASSERT_TRUE(qel::test::wait_until([&] { return foreground_comm(**s) == c.comm; }, 10s));
    if (c.waiting) {
      EXPECT_TRUE(qel::test::wait_until([&] { return pty::foreground_waiting_for_input(**s) == true; }, 10s));
    } else {
      // Once started, the answer stays no for as long as anyone looks.
      std::this_thread::sleep_for(100ms);
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pty::foreground_waiting_for_input(**s), false);
        std::this_thread::sleep_for(5ms);
      }
    }
    pty::kill_child(**s);
    (void)pty::wait_child(**s);
  }
}

TEST(ForegroundReadiness, AProcessThatIsGoneCannotBeRead) {
  EXPECT_EQ(pty::process_waiting_for_input(0), std::nullopt);
  EXPECT_EQ(pty::process_waiting_for_input(-5), std::nullopt);
  // A pid past the kernel's largest cannot name a process.
  EXPECT_EQ(pty::process_waiting_for_input(1 << 30), std::nullopt);
}

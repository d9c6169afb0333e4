// The notice of a long wait: on a terminal it appears after about a second with what
// is awaited and its progress, redraws in place and clears its line at the end; on a
// pipe it writes nothing at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/core/wait_notice.hpp"
#include "support/wait.hpp"

namespace qel::cli {
namespace {

using qel::test::read_until;

using namespace std::chrono_literals;

TEST(WaitNotice, LineSaysWhatAndItsProgress) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::optional<std::chrono::seconds> budget;
    std::string want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {1200ms, std::nullopt, "Connecting to nodeB… 1s"},
           {61s, std::nullopt, "Connecting to nodeB… 61s"},
           {1200ms, 75s, "Connecting to nodeB… 74s left"},
           {75s, 75s, "Connecting to nodeB… 0s left"},
           {90s, 75s, "Connecting to nodeB… 0s left"},
       })
    EXPECT_EQ(WaitNotice::line("Connecting to nodeB", c.elapsed, c.budget), c.want);
}

TEST(WaitNotice, ShownOnATerminalAndNeverOnAPipe) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ASSERT_EQ(::fcntl(pipefd[0], F_SETFL, O_NONBLOCK), 0);
  std::string shown;
  {
    WaitNotice on_pipe("Waiting on the pipe", std::nullopt, pipefd[1]);
    WaitNotice on_tty("Searching for a \"lab\" member", 75s, slave);
    // Redrawn in place: a second draw, a second after the first.
    ASSERT_TRUE(read_until(master, shown, [](const std::string& s) {
      auto first = s.find("\r\x1b[KSearching for a \"lab\" member… ");
      return first != std::string::npos && s.find("\r\x1b[K", first + 1) != std::string::npos &&
             s.find("s left", s.find("\r\x1b[K", first + 1)) != std::string::npos;
    })) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    on_tty.finish();
    // The pipe's notice has waited as long as the terminal's, which drew twice.
  }
  // Its last word clears the line.
  EXPECT_TRUE(read_until(master, shown, [](const std::string& s) { return s.ends_with("\r\x1b[K"); })) << shown;
  char c;
  EXPECT_EQ(::read(pipefd[0], &c, 1), -1) << "a pipe was written to";
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  ::close(master);
  ::close(slave);
}

// A notice of its own drawing (the attach's reconnect countdown) is painted at once and
// again each second with the time waited, on a pipe as on a terminal, and its end
// leaves the screen to the caller.
TEST(WaitNotice, APaintedNoticeIsRedrawnEachSecond) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::string shown;
  {
    WaitNotice countdown(
        [](std::chrono::steady_clock::duration waited) {
          return "[" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + "s]";
        },
        pipefd[1]);
    ASSERT_TRUE(read_until(pipefd[0], shown, [](const std::string& s) { return s.find("[2s]") != std::string::npos; }))
        << shown;
  }
  EXPECT_GE(std::count(shown.begin(), shown.end(), '['), 3) << shown;
  ::close(pipefd[1]);
  char rest[64];
  const auto n = ::read(pipefd[0], rest, sizeof rest);
  shown.append(rest, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(shown.find("\x1b[K"), std::string::npos) << shown;
  ::close(pipefd[0]);
}

}  // namespace
}  // namespace qel::cli

#include "wire/local/launch_env.hpp"

#include <fcntl.h>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qel::wire {
namespace {

using launch::env_name_less;

TEST(EnvNameLess, OrderTable) {
  struct Case {
    std::string a, b;
    bool a_before_b, b_before_a;
  };
  const std::vector<Case> cases = {
      {"Path", "PATH", false, false},
      {"A", "AB", true, false},
      {"AB", "B", true, false},
      {"ZZ", "_X", true, false},
      {"zz", "_X", true, false},
      {"1ABC", "A", true, false},
      {"=C:", "A", true, false},
      {"stra\xC3\x9F" "e", "STRASSE", false, false},  // sharp s upper-cases to SS
      // invalid bytes stand for U+FFFD, whichever bytes they are
      {std::string("A\xFF"), std::string("A\xFE"), false, false},
      {"a", "B", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_name_less(c.a, c.b), c.a_before_b) << c.a << " vs " << c.b;
    EXPECT_EQ(env_name_less(c.b, c.a), c.b_before_a) << c.b << " vs " << c.a;
  }
}

TEST(EnvNameLess, StableSortKeepsEqualNamesInListOrder) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "1"}, {"b", "2"}, {"Path", "3"}, {"A", "4"}, {"path", "5"}};
  std::stable_sort(env.begin(), env.end(),
                   [](auto& x, auto& y) { return env_name_less(x.first, y.first); });
  std::vector<std::string> vals;
  for (auto& [n, v] : env) vals.push_back(v);
  EXPECT_EQ(vals, (std::vector<std::string>{"4", "2", "1", "3", "5"}));
}

TEST(WithTrailingNewline, OnlyTheLastByteCounts) {
  EXPECT_EQ(with_trailing_newline(""), "\n");
  EXPECT_EQ(with_trailing_newline("x"), "x\n");
  EXPECT_EQ(with_trailing_newline("x\r"), "x\r\n");
  EXPECT_EQ(with_trailing_newline("x\n"), "x\n");
  EXPECT_EQ(with_trailing_newline("x\n\n"), "x\n\n");
  EXPECT_EQ(with_trailing_newline("a\nb"), "a\nb\n");
}

TEST(WriteStderrLine, WritesWholeLineToThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(servicehost::write_stderr_line(fds[1], "SERVICE_STARTUP_FAULT: x"));
  ASSERT_TRUE(servicehost::write_stderr_line(fds[1], "done\n"));
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, "SERVICE_STARTUP_FAULT: x\ndone\n");
}

TEST(WriteStderrLine, NoStandardErrorIsSuccess) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);  // now a closed descriptor
  EXPECT_TRUE(servicehost::write_stderr_line(fd, "dropped"));
}

TEST(WriteStderrLine, ClosedReaderFails) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto r = servicehost::write_stderr_line(fds[1], "x");
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::BrokenPipe);
}

TEST(DoneBeforeOffer, KindAndText) {
  auto e = selfupdate::done_before_offer();
  EXPECT_EQ(e.kind, platform::IoKind::Other);
  EXPECT_EQ(e.text, "peer sent Done before any Offer");
  EXPECT_EQ(e.text.size(), 31u);
}

}  // namespace
}  // namespace qel::wire

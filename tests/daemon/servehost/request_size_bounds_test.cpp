// The web front's bounds on what a request may carry, at the edge: a head of exactly
// 32 KiB and a body of exactly 64 KiB are taken and the connection serves its next
// request; one byte more is refused with its status and the bound in words. A
// connection serves at most 100 requests, and one whose head never ends is let go.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/servehost/front_client.hpp"
#include "daemon/servehost/front_replies.hpp"
#include "daemon/servehost/serve_docs.hpp"
#include "support/temp_home.hpp"

namespace qel::daemon::docshost::request_size_test {
namespace {

constexpr std::size_t kHeadMax = 32u << 10;
constexpr std::size_t kBodyMax = 64u << 10;

using front_replies::status_lines;

// A request head of exactly `bytes`, its blank line included, in header lines well
// under the per-line bound.
std::string head_of(std::size_t bytes, const std::string& extra = "") {
  std::string head = "GET /node/docs/x HTTP/1.1\r\nHost: localhost\r\n" + extra;
  std::size_t left = bytes - head.size() - 2;
  for (int n = 0; left > 0; ++n) {
    const std::string name = "X-Fill-" + std::to_string(n) + ": ";
    // Never leave a rest too short to be a line of its own.
    const std::size_t line = left <= 4000 ? left : left - 4000 < 64 ? left - 64 : 4000;
    head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
    left -= line;
  }
  return head + "\r\n";
}

TEST(RequestSizeBounds, TheHeadAndBodyBoundsTakeTheirLastByteAndRefuseTheNext) {
  test::TempHome home("qel-sizes");
  auto port = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
  ASSERT_TRUE(port);
  const std::string next = "GET /node/docs/next HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> statuses;
    std::string refusal;  // the reply body's ending; empty: both requests served
  } cases[] = {
      {"a head of 32 KiB", head_of(kHeadMax) + next, {"HTTP/1.1 404", "HTTP/1.1 404"}, ""},
      {"a head of 32 KiB and a byte", head_of(kHeadMax + 1) + next, {"HTTP/1.1 431"},
       "BAD_REQUEST: the request head is larger than 32 KiB\n"},
      {"a body of 64 KiB", head_of(200, length(kBodyMax)) + std::string(kBodyMax, 'b') + next,
       {"HTTP/1.1 404", "HTTP/1.1 404"}, ""},
      // Refused on its head: the body is not waited for.
      {"a body of 64 KiB and a byte", head_of(200, length(kBodyMax + 1)), {"HTTP/1.1 413"},
       "BAD_REQUEST: the request body is larger than 64 KiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = front_client::exchange(*port, c.request);
    EXPECT_EQ(status_lines(got), c.statuses) << got.substr(0, 300);
    if (c.refusal.empty()) continue;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.refusal)) << got.substr(0, 300);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got.substr(0, 300);
  }
}

// The 100th request on a connection is answered and closes it; the 101st sent with
// them is never read.
TEST(RequestSizeBounds, AConnectionServesItsHundredthRequestAndNoMore) {
  test::TempHome home("qel-reqs");
  auto port = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
  ASSERT_TRUE(port);
  std::string many;
  for (int i = 0; i < 101; ++i) many += "GET /node/docs/n" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string got = front_client::exchange(*port, many, std::chrono::seconds(120));
  const auto statuses = status_lines(got);
  EXPECT_EQ(statuses.size(), 100u) << got.substr(got.size() > 400 ? got.size() - 400 : 0);
  for (const auto& s : statuses) EXPECT_EQ(s, "HTTP/1.1 404");
  const auto last = got.rfind("HTTP/1.1 ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_NE(got.find("\r\nConnection: close\r\n", last), std::string::npos) << got.substr(last, 300);
  EXPECT_EQ(got.substr(0, last).find("\r\nConnection: close\r\n"), std::string::npos) << "an earlier reply closed";
}

// A head that never ends holds its connection only for the request wait: the front
// closes it without an answer, and answers the next client as before.
TEST(RequestSizeBounds, AHeadThatNeverEndsIsLetGoUnanswered) {
  test::TempHome home("qel-reqw");
  auto port = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
  ASSERT_TRUE(port);
  const int fd = front_client::connect(*port, std::chrono::seconds(120));
  ASSERT_GE(fd, 0);
  const std::string part = "GET /node/docs/x HTTP/1.1\r\nHost: localhost\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  const int err = errno;
  ::close(fd);
  EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << "recv gave " << n << " (errno " << err << ")"
                                                      << (n > 0 ? ": " + std::string(buf, static_cast<std::size_t>(n)) : "");
  const std::string after = front_client::exchange(
      *port, "GET /node/docs/y HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", std::chrono::seconds(60));
  EXPECT_EQ(status_lines(after), std::vector<std::string>{"HTTP/1.1 404"}) << after.substr(0, 300);
}

}  // namespace
}  // namespace qel::daemon::docshost::request_size_test

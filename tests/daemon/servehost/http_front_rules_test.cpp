// What the docs front admits, over real loopback sockets: heads that are not plainly
// HTTP/1.1 are refused and end their connection, a request must name the node's own
// host, every reply is dated, only the node's owners are served, and one client's
// slow readers cannot shut out its other requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/servehost/front_client.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "daemon/servehost/serve_docs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::daemon::docshost::front_rules_test {
namespace {

using namespace std::chrono_literals;

// The status lines of every reply in `got`, in order.
std::vector<std::string> status_lines(const std::string& got) {
  std::vector<std::string> out;
  static const std::regex line("(^|\n)(HTTP/1\\.1 [0-9]{3})");
  for (auto it = std::sregex_iterator(got.begin(), got.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2].str());
  return out;
}

// Every reply head in `got` carries one Date in IMF-fixdate.
bool every_reply_dated(const std::string& got) {
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  const auto replies = status_lines(got).size();
  const auto dates = static_cast<std::size_t>(std::distance(std::sregex_iterator(got.begin(), got.end(), date),
                                                            std::sregex_iterator()));
  return replies > 0 && dates == replies;
}

struct DocsFront {
  explicit DocsFront(const test::TempHome& home) {
    auto bound = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
    if (bound) port = *bound;
  }
  std::uint16_t port = 0;
};

TEST(HttpFrontRules, HeadsAndHostsOnTheDocsFront) {
  test::TempHome home("qel-rules");
  DocsFront front(home);
  ASSERT_NE(front.port, 0);
  const std::string port = std::to_string(front.port);
  const std::string other_port = std::to_string(front.port == 65535 ? 1 : front.port + 1);
  // Behind each case on the same connection: a request served only when the case's
  // connection stays open.
  const std::string next = "GET /node/docs/next HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const std::string h = "Host: localhost\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    bool open;  // the request behind it is answered too
  };
  const std::vector<Case> cases = {
      {"localhost", "GET / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 302", true},
      {"localhost with the port", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", "HTTP/1.1 302", true},
      {"127.0.0.1 with the port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", "HTTP/1.1 302", true},
      {"[::1] with the port", "GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", "HTTP/1.1 302", true},
      {"[::1]", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "HTTP/1.1 302", true},
      {"a name in capitals", "GET / HTTP/1.1\r\nHost: LocalHost\r\n\r\n", "HTTP/1.1 302", true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.1 302", true},
      {"absolute form", "GET http://localhost:" + port + "/ HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 302", true},
      {"absolute form without a path", "GET http://127.0.0.1:" + port + " HTTP/1.1\r\n" + h + "\r\n",
       "HTTP/1.1 302", true},
      {"absolute form of a docs path", "GET HTTP://localhost/node/docs/x HTTP/1.1\r\nHost: elsewhere\r\n\r\n",
       "HTTP/1.1 404", true},
      {"another name", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 421", false},
      {"another name on the port", "GET / HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n\r\n", "HTTP/1.1 421",
       false},
      {"another port", "GET / HTTP/1.1\r\nHost: localhost:" + other_port + "\r\n\r\n", "HTTP/1.1 421", false},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 421", false},
      {"absolute form of another name", "GET http://attacker.example/ HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 421",
       false},
      {"absolute form of another scheme", "GET https://localhost:" + port + "/ HTTP/1.1\r\n" + h + "\r\n",
       "HTTP/1.1 421", false},
      {"absolute form with a user", "GET http://me@localhost/ HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", false},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400", false},
      {"two Hosts", "GET / HTTP/1.1\r\n" + h + h + "\r\n", "HTTP/1.1 400", false},
      {"a Host that is no host", "GET / HTTP/1.1\r\nHost: local host\r\n\r\n", "HTTP/1.1 400", false},
      {"white space before a colon", "GET / HTTP/1.1\r\n" + h + "X-Name : v\r\n\r\n", "HTTP/1.1 400", false},
      // The smuggling case: read as chunked by one reader and not by another.
      {"Transfer-Encoding with a space before its colon",
       "GET / HTTP/1.1\r\n" + h + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\nGET /node/docs/hidden HTTP/1.1\r\n" + h +
           "Range: bytes=0-1\r\n\r\n",
       "HTTP/1.1 400", false},
      {"a header line without a colon", "GET / HTTP/1.1\r\n" + h + "X-Name v\r\n\r\n", "HTTP/1.1 400", false},
      {"a NUL in a value", "GET / HTTP/1.1\r\n" + h + std::string("X-Name: a\0b\r\n\r\n", 15), "HTTP/1.1 400",
       false},
      {"a CR in a value", "GET / HTTP/1.1\r\n" + h + "X-Name: a\rb\r\n\r\n", "HTTP/1.1 400", false},
      {"a line that ends in LF alone", "GET / HTTP/1.1\r\n" + h + "X-Name: a\n\r\n", "HTTP/1.1 400", false},
      {"a folded line", "GET / HTTP/1.1\r\n" + h + "X-Name: a\r\n b\r\n\r\n", "HTTP/1.1 400", false},
      {"a name that is no token", "GET / HTTP/1.1\r\n" + h + "X(Name): a\r\n\r\n", "HTTP/1.1 400", false},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", false},
      {"a target that is no path", "GET node/docs HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", false},
      {"a version in lower case", "GET / http/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", false},
      {"another version", "GET / HTTP/2.0\r\n" + h + "\r\n", "HTTP/1.1 505", false},
      {"an empty line before the request", "\r\nGET / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = front_client::exchange(front.port, c.request + next);
    const auto lines = status_lines(got);
    ASSERT_FALSE(lines.empty()) << got;
    EXPECT_EQ(lines.front(), c.status) << got;
    if (c.open) {
      ASSERT_EQ(lines.size(), 2u) << got;
      EXPECT_EQ(lines[1], "HTTP/1.1 404") << got;
    } else {
      EXPECT_EQ(lines.size(), 1u) << "read on after a refused head: " << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    }
    EXPECT_TRUE(every_reply_dated(got)) << got;
  }
}

// A header line the library would refuse without a word (8 KiB with its line end) gets
// 431 and the reason, and ends the connection; one byte shorter is served.
TEST(HttpFrontRules, AHeaderLineOverTheLimitIsRefusedByName) {
  test::TempHome home("qel-rules");
  DocsFront front(home);
  ASSERT_NE(front.port, 0);
  const std::string next = "GET /node/docs/next HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  auto with_line = [](std::size_t length) {  // the header line's length, its CRLF counted
    return "GET /node/docs/x HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(length - 10, 'a') + "\r\n\r\n";
  };
  const std::string fits = front_client::exchange(front.port, with_line(8192) + next);
  EXPECT_EQ(status_lines(fits), (std::vector<std::string>{"HTTP/1.1 404", "HTTP/1.1 404"})) << fits.substr(0, 300);
  const std::string over = front_client::exchange(front.port, with_line(8193) + next);
  EXPECT_EQ(status_lines(over), std::vector<std::string>{"HTTP/1.1 431"}) << over.substr(0, 300);
  EXPECT_TRUE(over.ends_with("\r\n\r\nBAD_REQUEST: a header line is longer than 8 KiB\n")) << over.substr(0, 300);
  EXPECT_NE(over.find("\r\nConnection: close\r\n"), std::string::npos) << over.substr(0, 300);
}

// A head the library itself cannot take (a method it does not know) ends the
// connection too, and its reply is dated like the rest.
TEST(HttpFrontRules, TheLibrarysOwnRefusalsCloseAndAreDated) {
  test::TempHome home("qel-rules");
  DocsFront front(home);
  ASSERT_NE(front.port, 0);
  const std::string got = front_client::exchange(front.port, "BREW / HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                     "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const auto lines = status_lines(got);
  ASSERT_EQ(lines.size(), 1u) << got;
  EXPECT_GE(lines.front(), "HTTP/1.1 400") << got;
  EXPECT_TRUE(every_reply_dated(got)) << got;
}

// What a child that became `uid` got for `request` on the front, through a pipe.
std::string exchange_as(uid_t uid, std::uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t child = ::fork();
  if (child < 0) return "";
  if (child == 0) {
    ::close(out[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = front_client::connect(port, 5000ms);
    if (fd < 0) ::_exit(3);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

TEST(HttpFrontRules, OnlyTheOwnersAreServedAndAnotherUidIsLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t kNobody = 65534;
  test::TempHome home("qel-rules");
  DocsFront front(home);
  ASSERT_NE(front.port, 0);
  const std::string ask = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::testing::internal::CaptureStderr();
  const std::string first = exchange_as(kNobody, front.port, ask);
  const std::string second = exchange_as(kNobody, front.port, "GET /node/docs/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The owner (this process: root, and the home's owner) is served as before.
  const std::string mine = front_client::exchange(front.port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto* got : {&first, &second}) {
    const auto lines = status_lines(*got);
    ASSERT_EQ(lines.size(), 1u) << *got;
    EXPECT_EQ(lines.front(), "HTTP/1.1 403") << *got;
    EXPECT_TRUE(got->ends_with("\r\n\r\nFORBIDDEN: this node's web serves its owner only\n")) << *got;
    EXPECT_TRUE(every_reply_dated(*got)) << *got;
  }
  EXPECT_TRUE(mine.starts_with("HTTP/1.1 302")) << mine;
  // And over ::1, where the machine has it.
  if (const int fd6 = front_client::connect(front.port, 5000ms, AF_INET6); fd6 >= 0) {
    const std::string six =
        front_client::exchange_on(fd6, "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n", 5000ms);
    ::close(fd6);
    EXPECT_TRUE(six.starts_with("HTTP/1.1 302")) << six;
  }
  std::size_t named = 0;
  for (auto at = log.find("uid 65534"); at != std::string::npos; at = log.find("uid 65534", at + 1)) ++named;
  EXPECT_EQ(named, 1u) << log;
}

// One client asks for more large replies than its bound and reads none of them: its
// next small request is answered all the same, as the oldest slow reply makes room.
TEST(HttpFrontRules, OneClientsSlowReadersCannotFillItsBound) {
  auto bind = http_module();
  ASSERT_TRUE(bind) << bind.error();
  constexpr std::size_t kPieces = 2048;  // 8 MiB: more than the socket buffers hold
  const std::string piece(4096, 's');
  HttpHandler handler = front_client::big_reply_handler(kPieces, piece);
  int port = 0;
  std::unique_ptr<HttpListener> l((*bind)("127.0.0.1", 0, handler, &port));
  ASSERT_TRUE(l) << "errno " << errno;
  std::thread serving([&] { l->listen(); });

  constexpr int kSlow = 80;  // past the bound of one client
  std::vector<int> slow;
  int begun = 0;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = front_client::connect(static_cast<std::uint16_t>(port), 10000ms);
    if (fd < 0) break;
    // A small receive buffer, so that the reply stalls at once.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.push_back(fd);
    const std::string ask = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char head[64];
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) continue;
    if (::recv(fd, head, sizeof head, 0) > 0) ++begun;
  }
  EXPECT_GT(begun, 0);
  // A reply counts as slow once it has waited on its client for a moment: until then
  // there is no room to make, so the first small request may have to ask again.
  const auto small_answered = [&] {
    return front_client::exchange(static_cast<std::uint16_t>(port),
                          "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10000ms)
        .ends_with("small");
  };
  ASSERT_TRUE(test::wait_until(small_answered, 30s)) << "no small request got through the slow readers";
  for (int r = 0; r < 5; ++r) {
    const std::string small = front_client::exchange(static_cast<std::uint16_t>(port),
                                             "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                             10000ms);
    EXPECT_TRUE(small.starts_with("HTTP/1.1 200")) << "request " << r << ": " << small.substr(0, 200);
    EXPECT_TRUE(small.ends_with("small")) << small.substr(0, 200);
  }
  for (int fd : slow) ::close(fd);
  l->stop();
  serving.join();
}

}  // namespace
}  // namespace qel::daemon::docshost::front_rules_test

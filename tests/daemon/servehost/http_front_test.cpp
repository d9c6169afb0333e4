// The HTTP front under the docs port, over real loopback sockets: clients that never
// finish a request hold no worker, a head has a deadline as a whole, framing it cannot
// trust is refused, error bodies name no directory of the machine, streamed bodies go
// out whole, clients that read a large reply slowly hold no worker, and files are
// answered with ranges and conditions as RFC 9110 has them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/servehost/front_client.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "daemon/servehost/serve_docs.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::daemon::docshost::front_test {
namespace {

using namespace std::chrono_literals;

const std::string kRootRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Room for `want` descriptors, raising the soft limit towards the hard one if need be.
bool front_fd_room(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) return false;
  r.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// The docs front of a fresh home, its module loaded by a first request.
std::uint16_t front_started(const test::TempHome& home) {
  auto port = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
  if (!port) return 0;
  return front_client::exchange(*port, kRootRequest).starts_with("HTTP/1.1 302") ? *port : 0;
}

TEST(HttpFront, ClientsThatNeverFinishAHeadShutNoOneOut) {
  constexpr int kSlow = 300;
  if (!front_fd_room(1024)) GTEST_SKIP() << "fewer than 1024 descriptors allowed";
  test::TempHome home("qel-front");
  const std::uint16_t port = front_started(home);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    int sources;  // the slow clients come from 127.0.0.1, or spread over this many others
  };
  const Case cases[] = {{"all from the real client's address", 1}, {"from ten other addresses", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sources > 1) {
      int probe = front_client::connect(port, 2000ms, AF_INET, "127.0.0.2");
      if (probe < 0) GTEST_SKIP() << "no source address but 127.0.0.1 on this machine";
      ::close(probe);
    }
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
      const std::string source = c.sources == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i % c.sources);
      int fd = front_client::connect(port, 2000ms, AF_INET, source);
      if (fd < 0) break;
      slow.push_back(fd);
      // One byte of a head, then nothing more.
      (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
    }
    EXPECT_EQ(slow.size(), static_cast<std::size_t>(kSlow));
    // Each is answered while the slow ones are still held: inside their 5 s head deadline.
    for (int r = 0; r < 20; ++r) {
      const std::string got = front_client::exchange(port, kRootRequest, 4000ms);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 302")) << "request " << r << ": " << got;
    }
    for (int fd : slow) ::close(fd);
  }
}

// Steady progress does not stretch the deadline: it holds for the head as a whole.
TEST(HttpFront, AHeadThatTricklesInIsCutAtItsDeadline) {
  test::TempHome home("qel-front");
  const std::uint16_t port = front_started(home);
  ASSERT_NE(port, 0);
  int fd = front_client::connect(port, 1000ms, AF_INET, "127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(300, 'a');
  bool cut = false;
  for (std::size_t i = 0; i < head.size() && !cut; ++i) {
    if (::send(fd, &head[i], 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    // A byte each 100 ms, until the server ends the connection.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char b;
      cut = ::recv(fd, &b, 1, 0) <= 0;
    }
  }
  ::close(fd);
  // A deadline per read would never cut it: every byte came well inside one.
  EXPECT_TRUE(cut) << "the whole head went in";
}

TEST(HttpFront, FramingItCannotTrustIsRefusedAndErrorBodiesNameNoPath) {
  test::TempHome home("qel-front");
  const auto registry = store::perch::serve_registry_path_in(home.path());
  std::filesystem::create_directories(registry.parent_path());
  std::ofstream(registry) << "{";
  const std::uint16_t port = front_started(home);
  ASSERT_NE(port, 0);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string closing = host + "Connection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* then;  // the status of a second request on the same connection
  };
  const Case cases[] = {
      {"two lengths", "POST / HTTP/1.1\r\n" + closing + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabc",
       "HTTP/1.1 400", nullptr},
      {"a list of two lengths", "GET / HTTP/1.1\r\n" + closing + "Content-Length: 3, 5\r\n\r\nabc", "HTTP/1.1 400",
       nullptr},
      {"a length that is no number", "GET / HTTP/1.1\r\n" + closing + "Content-Length: 3x\r\n\r\nabc", "HTTP/1.1 400",
       nullptr},
      {"an unknown coding", "GET / HTTP/1.1\r\n" + closing + "Transfer-Encoding: xchunked\r\n\r\n", "HTTP/1.1 501",
       nullptr},
      {"an unknown coding under chunked", "GET / HTTP/1.1\r\n" + closing + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501", nullptr},
      {"chunked", "GET / HTTP/1.1\r\n" + closing + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 302",
       nullptr},
      // The body is skipped, not read as the next request.
      {"the same length twice, then a request",
       "GET / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nhi" + "GET /node/docs/x HTTP/1.1\r\n" +
           closing + "\r\n",
       "HTTP/1.1 302", "HTTP/1.1 404"},
      {"no docs landed", "GET /node/docs/x HTTP/1.1\r\n" + closing + "\r\n", "HTTP/1.1 404", nullptr},
      {"a serving registry that does not load", "GET /node/f/x HTTP/1.1\r\n" + closing + "\r\n", "HTTP/1.1 500",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = front_client::exchange(port, c.request);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    if (c.then) {
      EXPECT_NE(got.find(std::string("\r\n") + c.then), std::string::npos) << got;
    }
    EXPECT_EQ(got.find(home.path().string()), std::string::npos) << got;
  }
}

// The body of a chunked reply, or nullopt when its framing is broken or unfinished.
std::optional<std::string> front_unchunked(std::string_view in) {
  std::string out;
  for (;;) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const auto hex = in.substr(0, eol);
    if (hex.empty()) return std::nullopt;
    for (char c : hex) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    in.remove_prefix(eol + 2);
    if (in.size() < size + 2 || in.substr(size, 2) != "\r\n") return std::nullopt;
    if (size == 0) return out;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// Proxied pages come as streams, of a known length or chunked: both arrive whole, the
// second behind the first on one connection.
TEST(HttpFront, StreamedBodiesGoOutWhole) {
  auto bind = http_module();
  ASSERT_TRUE(bind) << bind.error();
  // Large enough that the socket fills and the worker waits for the client.
  constexpr std::size_t kPieces = 256;
  const std::string piece(4096, 'q');
  HttpHandler handler = [&](const HttpRequest& req) {
    HttpReply r;
    r.status = 200;
    r.content_type = "text/plain";
    if (req.path == "/sized") r.length = kPieces * piece.size();
    auto left = std::make_shared<std::size_t>(kPieces);
    r.stream = [left, &piece](std::string& out) {
      if (*left == 0) return 0;
      --*left;
      out = piece;
      return 1;
    };
    return r;
  };
  int port = 0;
  std::unique_ptr<HttpListener> l((*bind)("127.0.0.1", 0, handler, &port));
  ASSERT_TRUE(l) << "errno " << errno;
  std::thread serving([&] { l->listen(); });
  const std::string got = front_client::exchange(static_cast<std::uint16_t>(port),
                                         "GET /sized HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                         "GET /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                         10000ms);
  l->stop();
  serving.join();
  const std::string whole(kPieces * piece.size(), 'q');
  const auto first_head = got.find("\r\n\r\n");
  ASSERT_NE(first_head, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_NE(got.substr(0, first_head).find("Content-Length: " + std::to_string(whole.size())), std::string::npos);
  const std::string_view rest = std::string_view(got).substr(first_head + 4);
  ASSERT_GE(rest.size(), whole.size());
  EXPECT_EQ(rest.substr(0, whole.size()), whole);
  const std::string_view second = rest.substr(whole.size());
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200")) << second.substr(0, 200);
  const auto second_head = second.find("\r\n\r\n");
  ASSERT_NE(second_head, std::string::npos) << second.substr(0, 200);
  const auto body = front_unchunked(second.substr(second_head + 4));
  ASSERT_TRUE(body) << "the chunked body is cut short: " << second.size() << " bytes in all";
  EXPECT_EQ(*body, whole);
}

// One reply as a client reads it: status, head lines, body.
struct FrontReply {
  int status = 0;  // 0: no whole head
  std::string head;
  std::string body;
  // The value of the first header named `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string_view line = std::string_view(head).substr(at + 2, next == std::string::npos ? next : next - at - 2);
      const auto colon = line.find(':');
      bool same = colon == name.size();
      for (std::size_t i = 0; same && i < name.size(); ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return std::string(line.substr(line.find_first_not_of(' ', colon + 1)));
      at = next;
    }
    return std::nullopt;
  }
};

// The first reply of `raw`, its body as long as its Content-Length says (none without,
// and none for a HEAD request).
FrontReply front_reply(std::string_view raw, bool head = false, std::size_t* used = nullptr) {
  FrontReply r;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || raw.size() < 12) return r;
  r.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
  r.head = std::string(raw.substr(0, end));
  std::size_t length = 0;
  if (auto l = r.header("content-length"); l && r.status != 304 && !head) length = std::stoul(*l);
  r.body = std::string(raw.substr(end + 4, length));
  if (used) *used = end + 4 + r.body.size();
  return r;
}

// The front's file answers as RFC 9110 has them: a Range of a unit it does not know is
// ignored, units are compared without regard to case, empty list elements are skipped,
// an If-Range it cannot match (it gives no validator) leaves the whole file, an
// If-Match naming a tag fails with 412, an If-None-Match of "*" gives 304, and a 416
// names the length. A Range the HTTP library cannot read leaves the connection open.
TEST(HttpFront, RangesAndConditionsAsTheStandardSays) {
  test::TempHome home("qel-front");
  std::filesystem::create_directories(home.path() / "docs");
  const std::string ten = "0123456789";
  std::ofstream(home.path() / "docs" / "ten.txt", std::ios::binary) << ten;
  const std::uint16_t port = front_started(home);
  ASSERT_NE(port, 0);
  struct Case {
    const char* method;
    const char* path;
    std::string extra;  // header lines, each ending in CRLF
    int status;
    std::string body;  // of a 404 or a 412, how it begins
    std::optional<std::string> content_range;  // none: no such header
  };
  const char* file = "/node/docs/ten.txt";
  const char* missing = "/node/docs/missing.txt";
  const std::string whole = ten;
  const std::vector<Case> cases = {
      {"GET", file, "", 200, whole, std::nullopt},
      {"GET", file, "Range: bytes=2-5\r\n", 206, "2345", "bytes 2-5/10"},
      // An unknown unit, or no unit at all: the Range is ignored.
      {"GET", file, "Range: items=0-1\r\n", 200, whole, std::nullopt},
      {"GET", file, "Range: none\r\n", 200, whole, std::nullopt},
      {"GET", file, "Range: bytes\r\n", 200, whole, std::nullopt},
      // The unit in any case.
      {"GET", file, "Range: BYTES=0-9\r\n", 206, whole, "bytes 0-9/10"},
      {"GET", file, "Range: Bytes=2-3\r\n", 206, "23", "bytes 2-3/10"},
      // Empty elements of the range list are skipped.
      {"GET", file, "Range: bytes=0-9,\r\n", 206, whole, "bytes 0-9/10"},
      {"GET", file, "Range: bytes=, 2-3 ,,\r\n", 206, "23", "bytes 2-3/10"},
      {"GET", file, "Range: bytes=,\r\n", 200, whole, std::nullopt},
      // Unsatisfiable: 416 names the length.
      {"GET", file, "Range: bytes=10-\r\n", 416, "", "bytes */10"},
      {"GET", file, "Range: bytes=99-100\r\n", 416, "", "bytes */10"},
      {"GET", file, "Range: BYTES=10-,\r\n", 416, "", "bytes */10"},
      {"GET", file, "Range: bytes=5-2\r\n", 200, whole, std::nullopt},
      // If-Range: no validator of the front matches, so the whole file.
      {"GET", file, "Range: bytes=2-5\r\nIf-Range: \"nope\"\r\n", 200, whole, std::nullopt},
      {"GET", file, "If-Range: \"nope\"\r\nRange: bytes=2-5\r\n", 200, whole, std::nullopt},
      {"GET", file, "Range: bytes=2-5\r\nIf-Range: Tue, 15 Nov 1994 08:12:31 GMT\r\n", 200, whole, std::nullopt},
      {"GET", file, "If-Range: \"nope\"\r\n", 200, whole, std::nullopt},
      // If-Match: a tag fails, "*" holds for a file that is there.
      {"GET", file, "If-Match: \"nope\"\r\n", 412, "PRECONDITION_FAILED", std::nullopt},
      {"GET", file, "If-Match: \"a\", \"b\"\r\n", 412, "PRECONDITION_FAILED", std::nullopt},
      {"GET", file, "If-Match: W/\"nope\"\r\n", 412, "PRECONDITION_FAILED", std::nullopt},
      {"GET", file, "If-Match: \"nope\"\r\nRange: bytes=2-5\r\n", 412, "PRECONDITION_FAILED", std::nullopt},
      {"GET", file, "If-Match: *\r\n", 200, whole, std::nullopt},
      {"GET", file, "If-Match: *\r\nRange: bytes=2-5\r\n", 206, "2345", "bytes 2-5/10"},
      // If-None-Match: "*" gives 304 for GET and HEAD; a tag that does not match holds.
      {"GET", file, "If-None-Match: *\r\n", 304, "", std::nullopt},
      {"HEAD", file, "If-None-Match: *\r\n", 304, "", std::nullopt},
      {"GET", file, "If-None-Match: *\r\nRange: bytes=2-5\r\n", 304, "", std::nullopt},
      {"GET", file, "If-None-Match: \"nope\"\r\n", 200, whole, std::nullopt},
      {"GET", file, "If-None-Match: \"nope\"\r\nRange: bytes=2-5\r\n", 206, "2345", "bytes 2-5/10"},
      // Preconditions are ignored where the answer would not serve the file.
      {"GET", missing, "If-Match: \"nope\"\r\n", 404, "NOT_FOUND", std::nullopt},
      {"GET", missing, "If-None-Match: *\r\n", 404, "NOT_FOUND", std::nullopt},
      {"GET", missing, "Range: items=0-1\r\n", 404, "NOT_FOUND", std::nullopt},
      // HEAD as GET, without a body.
      {"HEAD", file, "Range: items=0-1\r\n", 200, "", std::nullopt},
      {"HEAD", file, "If-Match: \"nope\"\r\n", 412, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.extra);
    // Each request is followed by a plain one on the same connection: it is answered.
    const std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extra +
                                "\r\nGET " + file + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const std::string raw = front_client::exchange(port, request);
    std::size_t used = 0;
    const bool head = c.method == std::string("HEAD");
    const FrontReply got = front_reply(raw, head, &used);
    EXPECT_EQ(got.status, c.status) << got.head;
    if (c.status == 404 || c.status == 412) {
      EXPECT_TRUE(got.body.starts_with(c.body)) << got.body;
    } else {
      EXPECT_EQ(got.body, c.body) << got.head;
    }
    EXPECT_EQ(got.header("content-range"), c.content_range) << got.head;
    if (c.status == 206 || c.status == 200) {
      EXPECT_EQ(got.header("content-length"), std::to_string(head ? ten.size() : c.body.size())) << got.head;
    }
    // A 304 has no body, and no Content-Length but the whole file's (RFC 9110 section 8.6).
    if (c.status == 304) {
      EXPECT_NE(got.header("content-length"), std::optional<std::string>("0")) << got.head;
    }
    const FrontReply then = front_reply(std::string_view(raw).substr(used));
    EXPECT_EQ(then.status, 200) << raw;
    EXPECT_EQ(then.body, whole) << raw;
  }
}

// Twice as many clients as there are workers each ask for a large reply and stop
// reading once it has begun: every one of them is answered, and so is a small request
// behind them, while their replies wait; a slow reply is not cut for it.
TEST(HttpFront, ClientsThatReadALargeReplySlowlyShutNoOneOut) {
  auto bind = http_module();
  ASSERT_TRUE(bind) << bind.error();
  constexpr std::size_t kPieces = 8192;  // 32 MiB: more than the socket buffers hold
  const std::string piece(4096, 'r');
  HttpHandler handler = front_client::big_reply_handler(kPieces, piece);
  int port = 0;
  std::unique_ptr<HttpListener> l((*bind)("127.0.0.1", 0, handler, &port));
  ASSERT_TRUE(l) << "errno " << errno;
  std::thread serving([&] { l->listen(); });

  constexpr int kSlow = 16;
  std::vector<int> slow;
  int begun = 0;
  std::size_t first_got = 0;  // what the first slow client has of its reply
  for (int i = 0; i < kSlow; ++i) {
    int fd = front_client::connect(static_cast<std::uint16_t>(port), 10000ms, AF_INET, "127.0.0.1");
    if (fd < 0) break;
    slow.push_back(fd);
    const std::string ask = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char head[64];
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) continue;
    const auto n = ::recv(fd, head, sizeof head, 0);
    if (n <= 0) continue;
    ++begun;
    if (i == 0) first_got = static_cast<std::size_t>(n);
  }
  EXPECT_EQ(begun, kSlow) << "a reply did not begin while others waited on their clients";
  const std::string small = front_client::exchange(static_cast<std::uint16_t>(port),
                                           "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                           10000ms);
  EXPECT_TRUE(small.starts_with("HTTP/1.1 200")) << small.substr(0, 200);
  EXPECT_TRUE(small.ends_with("small")) << small.substr(0, 200);

  // The first slow client reads on: its reply is all there, head and body.
  if (first_got > 0) {
    char buf[65536];
    const std::size_t want = kPieces * piece.size();
    std::size_t got = first_got;
    for (;;) {
      const auto n = ::recv(slow.front(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got > want) break;
    }
    EXPECT_GT(got, want);
  }
  for (int fd : slow) ::close(fd);
  l->stop();
  serving.join();
}

}  // namespace
}  // namespace qel::daemon::docshost::front_test

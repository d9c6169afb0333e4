// A large file served by a real daemon: it goes out byte for byte, whole, in ranges and
// for HEAD as before, and readers that take it slowly cost the daemon a bounded amount
// of memory each, not the file; a reader that stops is closed by the write deadline.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "crypto/hashing.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "e2e/node_work.hpp"
#include "platform/tcp_peer.hpp"
#include "support/loopback_http.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = std::size_t(32) << 20;

// Bytes no compressor or cache would make small, the same every run.
std::string file_bytes() {
  std::string out(kFileBytes, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// A connection to 127.0.0.1:`port`, its receive buffer set first when `rcvbuf` is; -1
// when it cannot be made.
int dial(std::uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto a = qel::platform::loopback_address(AF_INET, port);
  if (::connect(fd, a.get(), a.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  std::string head;  // empty when none came back whole
  std::string body;
  int status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
  std::string header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase))) return m[1].str();
    return "";
  }
};

// One request on its own connection, read until the daemon closes it.
Answer ask(std::uint16_t port, const std::string& method, const std::string& path, const std::string& extra = "") {
  Answer a;
  int fd = dial(port);
  if (fd < 0) return a;
  const std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
  std::string raw;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) raw.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

// The inode of the socket whose local end is `local` and remote end `remote` (ports;
// 0: a listening socket), from the kernel's table; none when it has none (a connection
// not yet accepted has none).
std::optional<std::string> socket_inode(std::uint16_t local, std::uint16_t remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, q, tm, retr, uid, timeout, inode;
    f >> sl >> l >> r >> st >> q >> tm >> retr >> uid >> timeout >> inode;
    const auto port_of = [](const std::string& addr) {
      return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
    };
    if (l.find(':') == std::string::npos || r.find(':') == std::string::npos) continue;
    if (port_of(l) == local && port_of(r) == remote && inode != "0") return inode;
  }
  return std::nullopt;
}

// The process holding a descriptor of the socket with `inode`; 0 when none does.
int holder_of(const std::string& inode, int only_pid = 0) {
  const std::string want = "socket:[" + inode + "]";
  std::vector<int> pids;
  if (only_pid) {
    pids.push_back(only_pid);
  } else {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
  }
  for (int pid : pids) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      if (fs::read_symlink(it->path(), lec).string() == want) return pid;
    }
  }
  return 0;
}

std::uint16_t local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The resident memory of `pid` in bytes.
std::uint64_t resident(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

class ServedFileStream : public qel::e2e::NodeWorkTest {
 protected:
  ServedFileStream() : NodeWorkTest("qel-stream") {}

  // Serves `file`: the URL path of its entry.
  std::string serve(const fs::path& file) {
    auto added = qel({"serve", "add", file.string()});
    std::smatch m;
    const std::string said = added.out + added.err;
    if (!std::regex_search(said, m, std::regex("http://localhost:[0-9]+(/\\S+)"))) {
      ADD_FAILURE() << "no URL from serve add: " << said;
      return "";
    }
    return m[1].str();
  }
};

TEST_F(ServedFileStream, ALargeFileGoesOutWholeAndInRangesAsBefore) {
  const std::string bytes = file_bytes();
  const fs::path file = work_ / "big.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string path = serve(file);
  ASSERT_FALSE(path.empty());
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text;
  const std::string len = std::to_string(bytes.size());

  auto whole = ask(*port, "GET", path);
  EXPECT_EQ(whole.status(), 200) << whole.head;
  EXPECT_EQ(whole.header("content-length"), len);
  EXPECT_EQ(whole.body.size(), bytes.size());
  EXPECT_EQ(qel::crypto::hashing::sha256_hex(whole.body), qel::crypto::hashing::sha256_hex(bytes));

  struct Case {
    std::string method, range;
    int status;
    std::string content_range;
    std::uint64_t from, count;  // of the file, what the body holds
  };
  const std::uint64_t n = bytes.size();
  const std::vector<Case> cases = {
      {"HEAD", "", 200, "", 0, 0},
      {"GET", "bytes=1000-1999", 206, "bytes 1000-1999/" + len, 1000, 1000},
      {"GET", "bytes=-10", 206, "bytes " + std::to_string(n - 10) + "-" + std::to_string(n - 1) + "/" + len, n - 10, 10},
      {"GET", "bytes=" + std::to_string(n - 5) + "-", 206,
       "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" + len, n - 5, 5},
      {"HEAD", "bytes=5-9", 206, "bytes 5-9/" + len, 0, 0},
      {"GET", "bytes=" + len + "-", 416, "bytes */" + len, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.range;
    auto got = ask(*port, c.method, path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(got.status(), c.status) << what << "\n" << got.head;
    EXPECT_EQ(got.header("content-range"), c.content_range) << what;
    const std::uint64_t announced = c.status == 200 ? n : c.status == 416 ? 0 : (c.method == "HEAD" ? 5 : c.count);
    EXPECT_EQ(got.header("content-length"), std::to_string(announced)) << what;
    EXPECT_EQ(got.body, c.method == "HEAD" ? std::string() : bytes.substr(c.from, c.count)) << what;
  }
}

// Readers that take the reply slowly each hold a bounded piece of the daemon's memory:
// all of them together cost it less than the file once. The owner is served meanwhile,
// and a reader that stops is closed once the write deadline passes.
TEST_F(ServedFileStream, SlowReadersCostTheDaemonAPieceNotTheFile) {
  {
    std::ofstream(work_ / "big.bin", std::ios::binary) << file_bytes();
    std::ofstream(work_ / "small.txt") << "small\n";
  }
  const std::string big = serve(work_ / "big.bin");
  const std::string small = serve(work_ / "small.txt");
  ASSERT_FALSE(big.empty());
  ASSERT_FALSE(small.empty());
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text;
  // The module is loaded and a whole reply has gone out before the memory is read.
  ASSERT_EQ(ask(*port, "GET", small).body, "small\n");
  ASSERT_EQ(ask(*port, "GET", big).body.size(), kFileBytes);

  // The daemon: the process holding the listening socket.
  const auto listening = socket_inode(*port, 0);
  ASSERT_TRUE(listening);
  const int daemon = holder_of(*listening);
  ASSERT_GT(daemon, 0) << "no process holds the docs port";
  const std::uint64_t before = resident(daemon);
  ASSERT_GT(before, 0u);

  constexpr int kReaders = 16;
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    int fd = dial(*port, 4096);
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    const std::string req = "GET " + big + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The reply has begun: a reply held whole would be in the daemon's memory by now.
    char head[12];
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");
  }
  const std::uint64_t during = resident(daemon);
  EXPECT_LT(during, before + kFileBytes) << "the daemon grew from " << before << " to " << during << " bytes with "
                                         << kReaders << " readers of a " << kFileBytes << "-byte file";
  auto owner = ask(*port, "GET", small);
  EXPECT_EQ(owner.status(), 200) << owner.head;
  EXPECT_EQ(owner.body, "small\n");

  // None of them reads on: once the write deadline has passed, the daemon holds the
  // first one's connection no more.
  const auto inode = socket_inode(*port, local_port_of(readers.front()));
  ASSERT_TRUE(inode);
  EXPECT_TRUE(qel::test::wait_until([&] { return holder_of(*inode, daemon) != daemon; }, 180s, 200ms))
      << "a reader that stopped reading is still held after 180 s";
  for (int fd : readers) ::close(fd);
}

// A reader that takes the reply steadily but slowly keeps it to the end: the bound on a
// client that takes nothing counts from the last bytes it took, not from a wait for the
// daemon's send buffer, grown large, to drain by a third. The file is larger than what
// that buffer holds, so a reply cut short shows as a short body.
TEST_F(ServedFileStream, AReaderThatTakesBytesSlowlyButSteadilyGetsEveryByte) {
  constexpr std::size_t kBytes = std::size_t(3) << 20;
  constexpr std::size_t kPace = std::size_t(16) << 10;  // bytes a second
  const std::string bytes = file_bytes().substr(0, kBytes);
  std::ofstream(work_ / "paced.bin", std::ios::binary) << bytes;
  const std::string path = serve(work_ / "paced.bin");
  ASSERT_FALSE(path.empty());
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text;

  qel::test::SlowReader reader(*port, path);
  EXPECT_TRUE(reader.read_paced(kPace)) << "a read waited past its bound after " << reader.got.size() << " bytes";
  ASSERT_EQ(reader.got.rfind("HTTP/1.1 200", 0), 0u) << reader.head();
  EXPECT_EQ(reader.body().size(), bytes.size());
  EXPECT_EQ(qel::crypto::hashing::sha256_hex(reader.body()), qel::crypto::hashing::sha256_hex(bytes));
}

// The listener frames a streamed body by its announced length: a body that would run
// past it, or ends before it, cuts the connection short of it (nothing past the length
// is sent, so nothing of it is read as the next reply); one announced empty is an
// empty reply and the connection goes on.
TEST(StreamedBody, ItsAnnouncedLengthFramesItAndAMismatchCutsTheConnection) {
  auto bind = qel::daemon::docshost::http_module();
  ASSERT_TRUE(bind) << bind.error();
  using qel::daemon::docshost::HttpReply;
  using qel::daemon::docshost::HttpRequest;
  qel::daemon::docshost::HttpHandler handler = [](const HttpRequest& req) {
    HttpReply r;
    r.status = 200;
    r.content_type = "application/octet-stream";
    // /long gives 12 bytes for 10 announced, /short 6, /empty none.
    const std::size_t gives = req.path == "/long" ? 12 : req.path == "/short" ? 6 : 0;
    r.length = req.path == "/empty" ? 0 : 10;
    auto left = std::make_shared<std::size_t>(gives);
    r.stream = [left](std::string& piece) noexcept {
      if (*left == 0) return 0;
      const std::size_t n = std::min<std::size_t>(*left, 3);
      piece.assign(n, 'b');
      *left -= n;
      return 1;
    };
    return r;
  };
  int port = 0;
  std::unique_ptr<qel::daemon::docshost::HttpListener> l((*bind)("127.0.0.1", 0, handler, &port));
  ASSERT_TRUE(l) << "errno " << errno;
  std::thread serving([&] { l->listen(); });
  // Two requests on one connection, read until the listener closes it.
  const auto two = [&](const std::string& first) {
    std::string raw;
    int fd = dial(static_cast<std::uint16_t>(port));
    if (fd < 0) return raw;
    const std::string req = "GET " + first + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                            "GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw;
  };
  const auto body_of = [](const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    return end == std::string::npos ? std::string("<no head>") : raw.substr(end + 4);
  };
  const std::string longer = two("/long");
  EXPECT_NE(longer.find("Content-Length: 10\r\n"), std::string::npos) << longer;
  // The piece that would run past the length is not sent: the client sees the body cut
  // short, so it cannot take it for whole.
  EXPECT_EQ(body_of(longer), std::string(9, 'b')) << "nothing past the length, and no reply after it";
  const std::string shorter = two("/short");
  EXPECT_EQ(body_of(shorter), std::string(6, 'b')) << "cut where the body ended, no reply after it";
  const std::string empty = two("/empty");
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos) << empty;
  const auto second = empty.find("HTTP/1.1 200", 1);
  EXPECT_NE(second, std::string::npos) << "the connection went on: " << empty;
  l->stop();
  serving.join();
}

}  // namespace

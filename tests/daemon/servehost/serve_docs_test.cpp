#include "daemon/servehost/serve_docs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/serve_host.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "platform/tcp_peer.hpp"
#include "platform/threads.hpp"
#include "support/temp_home.hpp"

namespace qel::daemon::docshost {
namespace {

// A loopback socket of the family, connected to `port` or bound to it; -1 when the
// step fails.
int loopback(int family, std::uint16_t port, bool connect_it) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto at = qel::platform::loopback_address(family, port);
  const int rc = connect_it ? ::connect(fd, at.get(), at.length) : ::bind(fd, at.get(), at.length);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string get_root(int fd) {
  const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(DocsListenerTask, AnyFreePortOnBothLoopbacksAndUnpublishedWithoutADaemonPipe) {
  test::TempHome home("qel-docs");
  auto port = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
  ASSERT_TRUE(port) << port.error().text;
  ASSERT_NE(*port, 0);
  int v4 = loopback(AF_INET, *port, true);
  ASSERT_GE(v4, 0);
  EXPECT_TRUE(get_root(v4).starts_with("HTTP/1.1 302")) << "on 127.0.0.1: the root redirects to the node";
  // Where IPv6 loopback exists, the listener holds the same port there too.
  if (int probe = loopback(AF_INET6, 0, false); probe >= 0) {
    ::close(probe);
    int v6 = loopback(AF_INET6, *port, true);
    ASSERT_GE(v6, 0) << "[::1]:" << *port;
    EXPECT_TRUE(get_root(v6).starts_with("HTTP/1.1 302")) << "on ::1";
  }
  EXPECT_EQ(client::docshost::bound_port(), 0);
}

bool http_module_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(kHttpModuleFile) != std::string::npos) return true;
  return false;
}

// The HTTP libraries come in with the first client, not with the listener: an idle
// daemon does not carry them. Another test of this process may have loaded them first.
TEST(DocsListenerTask, TheHttpModuleLoadsAtTheFirstClient) {
  if (http_module_mapped()) GTEST_SKIP() << "the HTTP module is already loaded in this process";
  test::TempHome home("qel-docs");
  auto port = start_docs_server({home.path(), home.path() / "docs", "node", std::nullopt}, 0);
  ASSERT_TRUE(port) << port.error().text;
  EXPECT_FALSE(http_module_mapped());
  int v4 = loopback(AF_INET, *port, true);
  ASSERT_GE(v4, 0);
  EXPECT_TRUE(get_root(v4).starts_with("HTTP/1.1 302"));
  EXPECT_TRUE(http_module_mapped());
}

// Idle before its first client or serving, the listener ends with its owner's stop:
// the owner's join returns, its port is unpublished and nothing listens on it.
TEST(DocsListenerTask, ItsOwnersStopEndsItIdleOrServing) {
  const auto answers = [](int family, std::uint16_t port) {
    int fd = loopback(family, port, true);
    if (fd < 0) return false;
    return get_root(fd).starts_with("HTTP/1.1 ");
  };
  for (const bool served : {false, true}) {
    test::TempHome home("qel-docs");
    std::uint16_t port = 0;
    {
      platform::threads::Crew owner;
      auto up = start_docs_server({home.path(), home.path() / "docs", "node", std::string("qel-daemon-broker-x")}, 0,
                                  owner);
      ASSERT_TRUE(up) << up.error().text;
      port = *up;
      EXPECT_EQ(client::docshost::bound_port(), port) << served;
      if (served) {
        EXPECT_TRUE(answers(AF_INET, port));
      }
      owner.stop();
      owner.join();
      EXPECT_EQ(owner.running(), 0u) << served;
    }
    EXPECT_EQ(client::docshost::bound_port(), 0) << served;
    EXPECT_FALSE(answers(AF_INET, port)) << served;
    EXPECT_FALSE(answers(AF_INET6, port)) << served;
  }
}

TEST(DocsListenerTask, ABusyPortIsReportedAndNothingPublished) {
  test::TempHome home("qel-docs");
  int holder = loopback(AF_INET, 0, false);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto busy = start_docs_server({home.path(), home.path() / "docs", "node", std::string("qel-daemon-broker-x")},
                                ntohs(a.sin_port));
  ::close(holder);
  ASSERT_FALSE(busy);
  EXPECT_EQ(client::docshost::bound_port(), 0);
  // The line a second daemon on the machine logs names the port and what moves it.
  EXPECT_EQ(bind_fail_line(ntohs(a.sin_port), busy.error().text),
            "DOCS_SERVER_BIND_FAIL: port " + std::to_string(ntohs(a.sin_port)) + ": " + busy.error().text +
                " \u2014 HTTP serving unavailable this run (daemon continues); give each state home its own port with "
                "QEL_DOCS_PORT or docs_port in daemon.json");
}

}  // namespace
}  // namespace qel::daemon::docshost

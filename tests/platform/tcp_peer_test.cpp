// The owner of the other end of a real loopback connection, as sock_diag reports it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/fd.hpp"
#include "platform/tcp_peer.hpp"

namespace qel::platform {
namespace {

// A listening socket on the loopback address of `family`, or an invalid one.
Fd listen_on_loopback(int family, std::uint16_t& port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  auto at = loopback_address(family, 0);
  sockaddr_storage& ss = at.storage;
  socklen_t len = at.length;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) return Fd();
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fd();
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// A client socket connected to the loopback listener on `port`; -1 on failure. Only
// calls that are safe in a forked child.
int connect_loopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto at = loopback_address(family, port);
  if (::connect(fd, at.get(), at.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(TcpPeer, BothEndsOfALoopbackConnectionAreOurs) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    std::uint16_t port = 0;
    Fd l = listen_on_loopback(family, port);
    if (!l && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_TRUE(l);
    Fd client(connect_loopback(family, port));
    ASSERT_TRUE(client);
    Fd served(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(served);
    auto theirs = tcp_peer_uid(served.get());
    ASSERT_TRUE(theirs) << theirs.error().text;
    EXPECT_EQ(*theirs, ::geteuid());
    auto ours = tcp_peer_uid(client.get());
    ASSERT_TRUE(ours) << ours.error().text;
    EXPECT_EQ(*ours, ::geteuid());
  }
}

// The socket belongs to whoever made it: a child that became nobody first.
TEST(TcpPeer, AnotherUsersClientIsNamedByItsUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t kNobody = 65534;
  std::uint16_t port = 0;
  Fd l = listen_on_loopback(AF_INET, port);
  ASSERT_TRUE(l);
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    const int fd = connect_loopback(AF_INET, port);
    if (fd < 0) ::_exit(3);
    char b;
    // Holds the connection until the parent has looked (or is gone).
    while (::read(hold[0], &b, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  Fd served(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto theirs = served ? tcp_peer_uid(served.get()) : qel::Result<uid_t, IoError>(std::unexpected(last_os_error()));
  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(theirs) << theirs.error().text;
  EXPECT_EQ(*theirs, kNobody);
}

// A peer that has closed its socket has no owner left: it is never taken for root.
TEST(TcpPeer, ASocketNoOneHoldsOrNoTcpIsNoUid) {
  std::uint16_t port = 0;
  Fd l = listen_on_loopback(AF_INET, port);
  ASSERT_TRUE(l);
  {
    Fd client(connect_loopback(AF_INET, port));
    ASSERT_TRUE(client);
  }
  Fd served(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(served);
  auto gone = tcp_peer_uid(served.get());
  EXPECT_FALSE(gone) << "uid " << *gone;

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  auto local = tcp_peer_uid(a.get());
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().is(IoKind::Unsupported)) << local.error().text;

  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(tcp_peer_uid(unconnected.get()));
}

}  // namespace
}  // namespace qel::platform

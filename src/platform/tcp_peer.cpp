#include "platform/tcp_peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fd.hpp"

namespace qel::platform {

namespace {

constexpr int kAnswerWaitMs = 1000;

struct DiagAsk {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

IoError diag_error(const std::string& what, int err) {
  IoError e = from_errno(err);
  e.text = what + ": " + e.text;
  return e;
}

// The socket's own end into `addr` (network order, as inet_diag_sockid holds it).
void put_end(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    port = a->sin_port;
    std::memcpy(addr, &a->sin_addr, sizeof a->sin_addr);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = a->sin6_port;
    std::memcpy(addr, &a->sin6_addr, sizeof a->sin6_addr);
  }
}

}  // namespace

SocketAddress loopback_address(int family, std::uint16_t port) {
  SocketAddress out;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    out.length = sizeof *a;
  }
  return out;
}

qel::Result<uid_t, IoError> tcp_peer_uid(int connected_fd) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mine_len = sizeof mine;
  socklen_t theirs_len = sizeof theirs;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0)
    return std::unexpected(diag_error("this end of the connection", errno));
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return std::unexpected(diag_error("the other end of the connection", errno));
  const int family = mine.ss_family;
  if ((family != AF_INET && family != AF_INET6) || theirs.ss_family != family)
    return std::unexpected(io_error(IoKind::Unsupported, "the connection is not TCP over IP"));

  // The peer's socket is the one whose own end is `theirs` and whose far end is `mine`.
  DiagAsk ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = static_cast<__u8>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  put_end(theirs, ask.req.id.idiag_sport, ask.req.id.idiag_src);
  put_end(mine, ask.req.id.idiag_dport, ask.req.id.idiag_dst);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (!nl) return std::unexpected(diag_error("sock_diag socket", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  while ((sent = ::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)) < 0 &&
         errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof ask)) return std::unexpected(diag_error("sock_diag request", errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd p{nl.get(), POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, kAnswerWaitMs)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::unexpected(io_error(IoKind::TimedOut, "sock_diag gave no answer"));
    if (r < 0) return std::unexpected(diag_error("sock_diag answer", errno));
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(diag_error("sock_diag answer", errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == -ENOENT)
          return std::unexpected(io_error(IoKind::NotFound, "the other end is no socket of this machine"));
        return std::unexpected(diag_error("sock_diag", -e->error));
      }
      if (h->nlmsg_type == NLMSG_DONE)
        return std::unexpected(io_error(IoKind::NotFound, "the other end is no socket of this machine"));
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const std::size_t addr_len = family == AF_INET ? 4 : 16;
      if (m->idiag_family != family || m->id.idiag_sport != ask.req.id.idiag_sport ||
          m->id.idiag_dport != ask.req.id.idiag_dport ||
          std::memcmp(m->id.idiag_src, ask.req.id.idiag_src, addr_len) != 0 ||
          std::memcmp(m->id.idiag_dst, ask.req.id.idiag_dst, addr_len) != 0)
        return std::unexpected(io_error(IoKind::InvalidData, "sock_diag answered for another connection"));
      // A socket no process holds (closed, or in TIME_WAIT) reports no owner, uid 0.
      if (m->idiag_inode == 0)
        return std::unexpected(io_error(IoKind::NotConnected, "the other end's socket is already closed"));
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

}  // namespace qel::platform

/*
 * Carries one message per TCP connection and tells the sender whether it was taken. A listener
 * binds a loopback port and registers its address; a sender looks the address up, connects, writes
 * one length-prefixed frame, shuts its writing half and waits for an acknowledgement byte. The
 * listener checks the peer's user id, reads the frame and the end of stream under one deadline,
 * hands the frame to the sink if there is one, and only then acknowledges. Without that byte the
 * push returns false, and the caller may use another road. The listener owns its socket, its
 * registry row and its take log across connections.
 */
#include "live/link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "platform/test_window.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::live {

using platform::IoError;
using platform::IoKind;

namespace {

// Most significant byte first, whatever the host's order, to match get_u32: 258 goes out as 00 00
// 01 02.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The bytes are widened to unsigned before the shift; as plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error return instead of a SIGPIPE that would end the process. After an error some bytes
// may already be out, so the connection cannot carry another frame.
qel::Result<void, IoError> write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    if (w == 0) return std::unexpected(platform::io_error(IoKind::WriteZero, "failed to write whole buffer"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

qel::Result<void, IoError> read_exact(int fd, std::uint8_t* p, std::size_t n,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (n > 0) {
    if (deadline) {
      // Worked out afresh on each pass, so a peer that sends a byte at a time cannot stretch the
      // deadline. Less than a millisecond left rounds to 0 and counts as expired; that check also
      // keeps a negative timeout, which means waiting for ever, away from poll.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(platform::io_error(IoKind::TimedOut, "read timed out"));
      pollfd pfd{fd, POLLIN, 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (pr < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::last_os_error());
      }
      if (pr == 0) return std::unexpected(platform::io_error(IoKind::TimedOut, "read timed out"));
    }
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    // End of stream with bytes still owed is an error. A request for 0 bytes does not enter the
    // loop and succeeds.
    if (r == 0) return std::unexpected(platform::io_error(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

IoError invalid(std::string text) { return platform::io_error(IoKind::InvalidData, std::move(text)); }

std::array<std::uint8_t, 16> mapped(const in_addr& a) {
  std::array<std::uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

// Gives one end of a connection, the remote one when peer is true: the address in network byte
// order, the port in host order. On false, addr and port are left as they were.
bool sock_ends(int fd, std::array<std::uint8_t, 16>& addr, std::uint16_t& port, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return false;
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    addr = mapped(s->sin_addr);
    port = ntohs(s->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    std::memcpy(addr.data(), &s->sin6_addr, 16);
    port = ntohs(s->sin6_port);
    return true;
  }
  return false;
}

// "0100007F:1F90" (v4) or 32 hex digits and a port (v6), as the kernel prints them:
// each 32-bit word in the host's byte order.
bool parse_hex_addr(std::string_view s, bool v6, std::array<std::uint8_t, 16>& addr, std::uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  std::string_view p = s.substr(colon + 1);
  std::size_t words = v6 ? 4 : 1;
  if (host.size() != words * 8 || p.size() != 4) return false;
  auto hex = [](std::string_view h, std::uint32_t& out) {
    out = 0;
    for (char c : h) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::uint8_t raw[16]{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t w;
    if (!hex(host.substr(i * 8, 8), w)) return false;
    // Copying the word as the host stores it undoes the kernel's printing. On a little-endian host
    // 0100007F is the number 0x0100007F, whose bytes in memory are 7f 00 00 01, that is 127.0.0.1.
    std::memcpy(raw + i * 4, &w, 4);
  }
  std::uint32_t pv;
  // The port is printed as a plain number, so it needs no byte swap: 1F90 is 8080. Exactly four
  // digits were required above, so the value fits 16 bits.
  if (!hex(p, pv)) return false;
  port = static_cast<std::uint16_t>(pv);
  if (v6) {
    std::memcpy(addr.data(), raw, 16);
  } else {
    in_addr a;
    std::memcpy(&a, raw, 4);
    addr = mapped(a);
  }
  return true;
}

// Read close-on-exec: a process started meanwhile must not keep the node's files.
std::optional<std::string> slurp(const char* path) {
  auto text = platform::fs::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// After the frame: the sender's end of stream, within the budget, on a connection the
// sender has not reset. A reset after the end of stream still reads as end of stream,
// so the connection's state tells the two apart.
bool sender_still_waiting(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    std::uint8_t extra;
    ssize_t r = ::recv(fd, &extra, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) return false;  // an error, or bytes after the frame
    break;
  }
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // CLOSE_WAIT means that the peer has ended its stream and this side has not closed yet. A reset
  // would have moved the connection on to CLOSE, even though recv had already returned 0.
  return info.tcpi_state == TCP_CLOSE_WAIT;
}

// The listener's answer: its acknowledgement byte. An end of stream without it is a
// listener that went away holding the frame, not one that took it.
bool listener_took(int fd) {
  auto deadline = std::chrono::steady_clock::now() + kTakeBudget;
  std::uint8_t sink[64];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An answer already there counts, however late this process comes to look.
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t r = ::recv(fd, sink, sizeof sink, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Bytes without the acknowledgement among them are dropped, and the wait goes on with what is
    // left of the budget.
    if (std::memchr(sink, kTakenAck, static_cast<std::size_t>(r)) != nullptr) return true;
  }
}

// Taken: the acknowledgement, then the close.
void acknowledge(int fd) {
  // The result is ignored because the message has already been handed on and a failed answer
  // cannot take that back.
  const std::uint8_t ack = kTakenAck;
  (void)write_all(fd, &ack, 1);
}

// Recorded once the message was handed on and answered: a sender that did not hear the
// answer (it gave up, or a relay between it and its first sender died before passing
// the answer on) sends or spools its copy again, which is then known as taken (or,
// spooled before the record, marked delivered by it). After the answer, the record
// costs the sender no wait, and a listener that dies between the hand-off and the
// answer gives the message once more rather than never; a record that fails leaves it
// at that too.
void remember_taken(PerchListener& listener, const Frame& frame) {
  if (auto r = listener.take_log().record(frame.sender, frame.body); !r)
    proto::oneline::emit("LIVE_TAKE_UNRECORDED:" + listener.endpoint_id() + ": " + r.error().text() +
                         " — a sender that misses the answer may have this message delivered twice");
}

// Closing with a reset: a listener that reaches this connection later finds it
// reset and drops the frame, which has gone down another road.
void abandon(int fd) {
  // Lingering switched on with a time of 0 makes close send a reset and drop unsent data. Nothing
  // is closed here; the reset goes out when the caller's descriptor is closed.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

}  // namespace

// The inner part of a frame: the sender's length, the sender, then the body with no length of its
// own. Sender "ab" and body "hi" give 00 00 00 02 61 62 68 69.
std::vector<std::uint8_t> encode_frame(std::string_view sender, std::string_view body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + sender.size() + body.size());
  put_u32(out, static_cast<std::uint32_t>(sender.size()));
  out.insert(out.end(), sender.begin(), sender.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

qel::Result<Frame, IoError> decode_from_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(invalid("frame shorter than the 4-byte from-length prefix"));
  std::uint64_t len = get_u32(bytes.data());
  // len is held in 64 bits so that the sum cannot wrap: a prefix of ff ff ff ff gives 4294967299
  // and is refused. A len that exactly fills the frame is valid and leaves an empty body.
  if (4 + len > bytes.size()) return std::unexpected(invalid("from-length prefix overruns the frame"));
  std::string sender(reinterpret_cast<const char*>(bytes.data() + 4), static_cast<std::size_t>(len));
  std::string body(reinterpret_cast<const char*>(bytes.data() + 4 + len), bytes.size() - 4 - len);
  if (!proto::text::is_valid_utf8(sender)) return std::unexpected(invalid("invalid utf-8 in sender"));
  if (!proto::text::is_valid_utf8(body)) return std::unexpected(invalid("invalid utf-8 in body"));
  return Frame{std::move(sender), std::move(body)};
}

qel::Result<void, IoError> write_frame(int fd, std::string_view sender, std::string_view body) {
  auto inner = encode_frame(sender, body);
  std::vector<std::uint8_t> total;
  // The outer length counts the inner prefix too: the 8 bytes of sender "ab" and body "hi" are
  // preceded by 00 00 00 08.
  put_u32(total, static_cast<std::uint32_t>(inner.size()));
  if (auto r = write_all(fd, total.data(), total.size()); !r) return r;
  return write_all(fd, inner.data(), inner.size());
}

qel::Result<Frame, IoError> read_frame(int fd, std::uint32_t limit,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::uint8_t head[4];
  if (auto r = read_exact(fd, head, 4, deadline); !r) return std::unexpected(r.error());
  std::uint32_t n = get_u32(head);
  // Checked before the buffer is allocated, so a peer's length alone cannot make this process
  // reserve up to 4 GiB. A length below 4 passes here and is refused by decode_from_frame.
  if (n > limit) return std::unexpected(invalid("Message too large: " + std::to_string(n) + " bytes"));
  std::vector<std::uint8_t> buf(n);
  if (auto r = read_exact(fd, buf.data(), n, deadline); !r) return std::unexpected(r.error());
  return decode_from_frame(buf);
}

// --- listener ---

PerchListener::PerchListener(std::string endpoint_id, Path registry_root, int poll_timeout_ms, platform::Fd sock,
                             std::uint16_t port)
    : endpoint_id_(std::move(endpoint_id)),
      registry_root_(std::move(registry_root)),
      poll_timeout_ms_(poll_timeout_ms),
      sock_(std::move(sock)),
      port_(port) {}

// The source's destructor still runs close(), which returns early only on an invalid socket.
// Leaving the registry row alone after a move therefore rests on a moved-from sock_ being invalid.
PerchListener::PerchListener(PerchListener&&) noexcept = default;

PerchListener& PerchListener::operator=(PerchListener&& o) noexcept {
  if (this != &o) {
    // The old socket and its registry row go first, while endpoint_id_, port_ and registry_root_
    // still name them; after the assignments unregister() would look for the new listener's row.
    close();
    endpoint_id_ = std::move(o.endpoint_id_);
    registry_root_ = std::move(o.registry_root_);
    poll_timeout_ms_ = o.poll_timeout_ms_;
    sock_ = std::move(o.sock_);
    port_ = o.port_;
    released_ = o.released_;
    take_log_ = std::move(o.take_log_);
  }
  return *this;
}

PerchListener::~PerchListener() { close(); }

// Created on first use, so a listener served without a sink does not build one here. The reference
// lasts until the listener is assigned to, moved from or destroyed.
store::spool::TakeLog& PerchListener::take_log() {
  if (!take_log_) take_log_ = std::make_unique<store::spool::TakeLog>(store::perch::endpoint_dir(endpoint_id_));
  return *take_log_;
}

void PerchListener::close() {
  // An invalid socket marks a listener already closed, which makes a second close(), or the
  // destructor after it, do nothing. With released_ set, the socket is closed but the registry row
  // stays.
  if (!sock_.valid()) return;
  if (!released_) unregister();
  sock_.reset();
}

void PerchListener::unregister() const {
  // Only this listener's own row: a later listener of the endpoint keeps its registration.
  (void)store::registry::remove_row(endpoint_id_, static_cast<std::uint32_t>(::getpid()),
                                    "127.0.0.1:" + std::to_string(port_), registry_root_);
}

void close_perch_listener(PerchListener& listener) { listener.close(); }

qel::Result<PerchListener, std::string> bind_perch_listener(std::string_view endpoint_id, int poll_timeout_ms) {
  Path root = store::perch::vunery_dir();
  platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected("Failed to bind TCP listener: " + platform::last_os_error().text);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below then tells which one it was.
  sa.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(sock.get(), 128) != 0)
    return std::unexpected("Failed to bind TCP listener: " + platform::last_os_error().text);
  socklen_t len = sizeof sa;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return std::unexpected("Failed to get local address: " + platform::last_os_error().text);
  std::uint16_t port = ntohs(sa.sin_port);
  std::string address = "127.0.0.1:" + std::to_string(port);
  // Registered only once the socket is listening, so a sender that finds the row can connect at
  // once, even before the first serve_perch.
  if (auto r = store::registry::register_address(endpoint_id, address, root); !r)
    return std::unexpected("Failed to register address: " + r.error().text());
  return PerchListener(std::string(endpoint_id), root, poll_timeout_ms, std::move(sock), port);
}

qel::Result<PerchListener, std::string> bind_perch_listener_for(std::string_view endpoint_id,
                                                                  std::chrono::nanoseconds timeout) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  auto rest = (timeout - std::chrono::seconds(secs)).count();
  // Starts at the largest timeout an int can hold and is lowered only when secs is small enough.
  // 2.5 s gives 2 * 1000 + 500 = 2500; 2147484 s or more stays at 2147483647. A negative timeout
  // becomes 0, since poll would take it as no limit.
  std::int64_t ms = kMax;
  if (secs < kMax / 1000 + 1) ms = std::min<std::int64_t>(kMax, secs * 1000 + rest / 1'000'000);
  if (ms < 0) ms = 0;
  return bind_perch_listener(endpoint_id, static_cast<int>(ms));
}

qel::Result<ListenPerch, std::string> bind_perch_timed(std::string_view endpoint, const Path& perch_dir,
                                                       std::chrono::nanoseconds wait) {
  auto listener = bind_perch_listener_for(endpoint, wait);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return ListenPerch{std::string(endpoint), perch_dir, std::move(*listener)};
}

qel::Result<ListenPerch, std::string> bind_listen_perch(std::string_view endpoint, const Path& perch_dir) {
  // The 200 ms bound one wait for a connection in serve_perch, not the binding, which does not
  // wait.
  return bind_perch_timed(endpoint, perch_dir, std::chrono::milliseconds(200));
}

std::optional<Frame> serve_perch(PerchListener& listener) { return serve_perch(listener, {}); }

// Serves at most one connection. No connection in time, an interrupted poll, another user's
// process, a bad frame and a refused delivery all give nullopt, so a caller cannot tell them
// apart.
std::optional<Frame> serve_perch(PerchListener& listener, const FrameSink& deliver) {
  if (listener.fd() < 0) return std::nullopt;
  pollfd pfd{listener.fd(), POLLIN | POLLRDNORM, 0};
  int pr = ::poll(&pfd, 1, listener.poll_timeout_ms());
  if (pr <= 0 || !(pfd.revents & (POLLIN | POLLRDNORM))) return std::nullopt;
  platform::Fd conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return std::nullopt;
  // The link carries no proof of who wrote a frame, so only this user's processes
  // may write to it.
  auto uid = peer_uid(conn.get());
  if (!uid || *uid != static_cast<std::uint32_t>(::getuid())) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + kReadBudget;
  // The limit is for the inner frame, hence the 4 bytes of its sender length on top of the two
  // maxima. The deadline is shared with the wait for the end of stream below, so a slow frame
  // leaves less time for it.
  auto frame = read_frame(conn.get(), static_cast<std::uint32_t>(4 + kMaxSenderBytes + kMaxBodyBytes), deadline);
  if (!frame) return std::nullopt;
  if (!sender_still_waiting(conn.get(), deadline)) return std::nullopt;
  if (deliver) {
    // A refused message is not acknowledged. The reset as conn closes makes the sender's
    // listener_took fail, so its push returns false.
    if (!deliver(*frame)) {
      abandon(conn.get());
      return std::nullopt;
    }
  }
  acknowledge(conn.get());
  if (deliver) remember_taken(listener, *frame);
  return std::move(*frame);
}

bool push_frame(std::string_view endpoint_id, std::string_view sender, std::string_view body,
                const Path& registry_root) {
  auto address = store::registry::lookup_live_address(endpoint_id, registry_root);
  if (!address) return false;
  return push_frame_to(endpoint_id, *address, sender, body, registry_root);
}

bool push_frame_to(std::string_view endpoint_id, std::string_view address, std::string_view sender,
                   std::string_view body, const Path& registry_root) {
  // "a.b.c.d:port" or "[v6]:port"
  auto colon = address.rfind(':');
  // The last colon is the one before the port, whatever colons an IPv6 host has: "[::1]:9000"
  // splits into "[::1]" and "9000".
  if (colon == std::string::npos) return false;
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops quietly at the first character that is not a digit, so "80x" would pass as 80
    // without the check on used. An empty or overflowing text throws and is caught below.
    if (used != port_text.size() || port > 65535) return false;
  } catch (const std::exception&) {
    return false;
  }
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &s6->sin6_addr) != 1) return false;
    sl = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) return false;
    sl = sizeof *s4;
  }
  // The ending for a connection that could not be made. It also drops the endpoint's registry row,
  // but only if the registered process is no longer live; a live one that was merely slow or
  // refusing keeps its row. It returns false so that callers can return it directly.
  auto gone = [&] {
    if (auto pid = store::registry::lookup_pid(endpoint_id, registry_root);
        pid && !store::info_json::registered_process_live(registry_root, endpoint_id, *pid)) {
      platform::hold_test_window("QEL_TEST_REGISTRY_WINDOW", endpoint_id, "refused");
      (void)store::registry::remove_row(endpoint_id, *pid, address, registry_root);
    }
    return false;
  };
  platform::Fd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return false;
  int rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), sl);
  if (rc != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; the poll below
    // bounds that wait by kConnectBudget instead of the kernel's much longer limit.
    if (errno != EINPROGRESS) return gone();
    pollfd pfd{sock.get(), POLLOUT, 0};
    int pr;
    do {
      pr = ::poll(&pfd, 1, static_cast<int>(kConnectBudget.count()));
    } while (pr < 0 && errno == EINTR);
    if (pr <= 0) return gone();
    // A failed connect makes the socket writable as well, so only SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return gone();
  }
  // Back to blocking: write_all takes EAGAIN as a failure, so a large body that filled the send
  // buffer would otherwise be cut off.
  int flags = ::fcntl(sock.get(), F_GETFL);
  ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Bounds each blocked send, in whole seconds. After the frame, shutting the writing half gives
  // the listener the end of stream it waits for, while the reading half stays open for the
  // acknowledgement.
  timeval tv{static_cast<time_t>(kTakeBudget.count() / 1000), 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Our end stays open until the listener answers, so that it can still see who we are.
  if (write_frame(sock.get(), sender, body) && ::shutdown(sock.get(), SHUT_WR) == 0 && listener_took(sock.get()))
    return true;
  // The caller will treat the message as not taken, so a listener that has not yet reached this
  // connection must find it reset; an ordinary close would still look like a complete frame.
  abandon(sock.get());
  return false;
}

// --- peer owner ---

std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6) {
  std::vector<SocketRow> rows;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The first line holds the column names.
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    std::size_t i = 0;
    while (i < line.size() && f.size() < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (f.size() < 8) continue;
    // Fields 1 and 2 are the two ends and field 7 is the owner. A line that does not parse is
    // skipped without giving up the rest, so the result may hold fewer rows than the table.
    SocketRow row;
    if (!parse_hex_addr(f[1], v6, row.local, row.local_port)) continue;
    if (!parse_hex_addr(f[2], v6, row.remote, row.remote_port)) continue;
    std::uint32_t uid = 0;
    bool ok = !f[7].empty();
    for (char c : f[7]) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      uid = uid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!ok) continue;
    row.uid = uid;
    rows.push_back(row);
  }
  return rows;
}

namespace {

bool is_v4_mapped(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

// The owner of the TCP socket whose local end is `local` and whose remote end is
// `remote`, asked of the kernel by that one address pair (sock_diag); none when the
// kernel does not say. The socket tables in /proc list every socket, lingering closed
// ones included, so reading them costs a listener more with every connection it took.
std::optional<std::uint32_t> socket_owner(const std::array<std::uint8_t, 16>& local, std::uint16_t local_port,
                                          const std::array<std::uint8_t, 16>& remote, std::uint16_t remote_port) {
  platform::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  // Only a pair with both ends mapped is asked for as IPv4, and then just the last 4 of the 16
  // bytes are sent.
  bool v4 = is_v4_mapped(local) && is_v4_mapped(remote);
  msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request does not narrow the search by connection state.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local_port);
  msg.req.id.idiag_dport = htons(remote_port);
  std::memcpy(msg.req.id.idiag_src, v4 ? local.data() + 12 : local.data(), v4 ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, v4 ? remote.data() + 12 : remote.data(), v4 ? 4 : 16);
  // The cookie would name one particular socket; this value tells the kernel to match by addresses
  // and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof msg)
    return std::nullopt;
  pollfd pfd{nl.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 1000) <= 0) return std::nullopt;
  alignas(nlmsghdr) std::uint8_t buf[8192];
  ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  // When no socket matches, the kernel answers with an error message of another type, so type and
  // length are checked before the payload is read as inet_diag_msg.
  if (!NLMSG_OK(h, static_cast<std::uint32_t>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The kernel answers with the socket it found; it must be the one asked about.
  if (d->id.idiag_sport != htons(local_port) || d->id.idiag_dport != htons(remote_port)) return std::nullopt;
  return d->idiag_uid;
}

}  // namespace

std::optional<std::uint32_t> peer_uid(int connected_fd) {
  // Both ends are needed, since one address and port may have many connections and only the pair
  // picks out one socket.
  std::array<std::uint8_t, 16> self{}, peer{};
  std::uint16_t self_port = 0, peer_port = 0;
  if (!sock_ends(connected_fd, self, self_port, false) || !sock_ends(connected_fd, peer, peer_port, true))
    return std::nullopt;
  // The peer's own socket: its local end is our remote end.
  if (auto uid = socket_owner(peer, peer_port, self, self_port)) return uid;
  // The fallback when the kernel gave no direct answer. Both tables are searched because a process
  // may speak IPv4 through an IPv6 socket, which is listed in tcp6 under its mapped address;
  // parse_hex_addr brings both to the same 16-byte form, so one comparison serves. A table that
  // cannot be read is passed over, and no match gives nullopt, which serve_perch treats as a
  // refusal.
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    auto text = slurp(path);
    if (!text) continue;
    for (const auto& row : parse_socket_table(*text, v6)) {
      if (row.local == peer && row.local_port == peer_port && row.remote == self && row.remote_port == self_port)
        return row.uid;
    }
  }
  return std::nullopt;
}

}  // namespace qel::live

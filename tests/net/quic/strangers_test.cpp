// A host that is no member opens handshakes and keeps them pinged without ever sending
// its Handshake flight (support/stranger.hpp), from three addresses of the loopback:
// - every handshake it opened ends within its bound, however long it keeps pinging, so
//   once its Retry tokens are stale it holds nothing;
// - it never holds more than the strangers' share of the seats, nor one address more
//   than its part of that;
// - with every seat held, a caller from where a member was last proven takes the oldest
//   stranger's and connects; the endpoint says so once, with the strangers' share; a
//   member's key calling from anywhere else is a stranger's caller there;
// - a handshake whose own bytes keep coming, a ClientHello a byte at a time, still ends
//   2 min after its first packet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
#include "support/initial_ping.hpp"
#include "support/stranger.hpp"
#include "support/stderr_log.hpp"
#include "support/wait.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proto::identity::generate_keypair;

using qel::test::count_of;
using qel::test::StderrLog;

// A stranger of `seats` from the first `addresses` of 127.0.0.2, .3 and .4.
qel::test::Stranger::Options from_three(const Endpoint& server, int seats, std::size_t addresses = 3) {
  qel::test::Stranger::Options o;
  o.target = server.local_addrs()[0];
  o.from = {{"", "127.0.0.2"}, {"", "127.0.0.3"}, {"", "127.0.0.4"}};
  o.from.resize(addresses);
  o.seats = seats;
  o.period = 300ms;
  return o;
}

TEST(Strangers, AHandshakeThatOnlyPingsEndsAtItsBoundAndStrangersHoldOnlyTheirShare) {
  struct Case {
    std::size_t addresses;
    int seats;
    std::size_t most;  // the strangers' share, or one address's part of it
  };
  for (const auto& c : {Case{3, 96, 32}, Case{1, 40, 16}}) {
    SCOPED_TRACE(std::to_string(c.addresses) + " addresses");
    auto cfg = loopback_config(generate_keypair());
    // Every caller answers a Retry first, so a seat is the stranger's address's.
    cfg.retry_above = 0;
    cfg.handshake_timeout = 3000ms;
    auto server = Endpoint::bind(cfg);
    ASSERT_TRUE(server) << server.error().text;
    auto opts = from_three(*server, c.seats, c.addresses);
    // One dial a seat: once its token is stale its pings open nothing more.
    opts.renew = std::chrono::hours(1);
    qel::test::Stranger stranger(opts);
    ASSERT_TRUE(stranger.ok());
    std::size_t most = 0;
    ASSERT_TRUE(qel::test::wait_until([&] {
      most = std::max(most, server->pending_handshakes());
      return most >= c.most;
    }, 20s)) << server->pending_handshakes();
    // Held while pinged, the seats would stay; each ends at its bound instead, and the
    // pings go on meanwhile.
    const auto pinged = stranger.pings();
    EXPECT_TRUE(qel::test::wait_until([&] {
      most = std::max(most, server->pending_handshakes());
      return server->pending_handshakes() == 0 && stranger.pings() > pinged + static_cast<std::uint64_t>(c.seats);
    }, 60s)) << server->pending_handshakes() << " handshakes still in progress";
    EXPECT_EQ(most, c.most);
  }
}

TEST(Strangers, AMembersCallerTakesTheOldestStrangersSeatAndItIsSaidOnce) {
  auto cfg = loopback_config(generate_keypair());
  cfg.retry_above = 0;
  cfg.max_pending_handshakes = 8;
  cfg.max_stranger_handshakes = 8;
  cfg.admission_quiet = 3s;
  auto server = Endpoint::bind(cfg);
  auto member = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server && member);
  // The member was proven from 127.0.0.1 before.
  server->note_member(member->id(), "127.0.0.1:1");
  EXPECT_TRUE(server->member_source("127.0.0.1:40000"));
  EXPECT_FALSE(server->member_source("127.0.0.2:40000"));
  std::string log;
  {
    StderrLog captured;
    qel::test::Stranger stranger(from_three(*server, 24));
    ASSERT_TRUE(stranger.ok());
    ASSERT_TRUE(qel::test::wait_until([&] { return server->pending_handshakes() == 8; }, 20s))
        << server->pending_handshakes();
    // What the server took is held until the member's side has it too.
    std::vector<Connection> taken;
    std::thread accepting([&] {
      while (taken.size() < 3)
        if (auto c = server->accept(in(20s))) taken.push_back(*c);
        else break;
    });
    std::vector<Connection> held;
    for (int i = 0; i < 3; ++i) {
      auto conn = member->connect(server->id(), {server->local_addrs()[0]}, "qel-core/net/0", in(10s));
      EXPECT_TRUE(conn) << "connect " << i << ": " << conn.error().text;
      if (conn) held.push_back(*conn);
    }
    accepting.join();
    stranger.stop();
    (void)qel::test::wait_until([&] { return captured.text().find("QUIC_ADMISSION_OFF:") != std::string::npos; }, 20s);
    log = captured.text();
  }
  EXPECT_EQ(count_of(log, "QUIC_ADMISSION_ON:"), 1u) << log;
  EXPECT_EQ(count_of(log, "QUIC_ADMISSION_OFF:"), 1u) << log;
  EXPECT_NE(log.find("strangers held at most 8 at once, from 3 addresses"), std::string::npos) << log;
  EXPECT_NE(log.find("strangers' handshakes gave way to members'"), std::string::npos) << log;
  EXPECT_EQ(log.find(" 0 strangers' handshakes gave way"), std::string::npos) << log;
}

// What the endpoint knows of a caller before its handshake is done is its address: a
// member's key calling from one no member was proven at is a stranger's caller, refused
// while the strangers' share is held; from where it was proven it takes a seat.
TEST(Strangers, AMembersKeyFromAnAddressNoMemberWasProvenAtIsAStrangersCaller) {
  auto cfg = loopback_config(generate_keypair());
  cfg.retry_above = 0;
  cfg.max_pending_handshakes = 8;
  cfg.max_stranger_handshakes = 8;
  // The stranger's handshakes stay while the member's callers come.
  cfg.handshake_timeout = 60s;
  auto server = Endpoint::bind(cfg);
  ASSERT_TRUE(server) << server.error().text;
  const auto key = generate_keypair();
  auto member = Endpoint::bind(loopback_config(key));
  ASSERT_TRUE(member) << member.error().text;
  server->note_member(member->id(), "127.0.0.1:1");
  qel::test::Stranger stranger(from_three(*server, 24));
  ASSERT_TRUE(stranger.ok());
  ASSERT_TRUE(qel::test::wait_until([&] { return server->pending_handshakes() == 8; }, 20s))
      << server->pending_handshakes();
  struct Case {
    const char* from;
    bool takes_a_seat;
  };
  for (const auto& c : {Case{"127.0.0.5:0", false}, Case{"127.0.0.1:0", true}}) {
    SCOPED_TRACE(c.from);
    auto own = loopback_config(key);
    own.bind_addrs = {c.from};
    auto caller = Endpoint::bind(own);
    ASSERT_TRUE(caller) << caller.error().text;
    std::optional<Result<Connection>> accepted;
    std::thread accepting([&] { accepted = server->accept(in(c.takes_a_seat ? 20s : 1s)); });
    auto conn = caller->connect(server->id(), {server->local_addrs()[0]}, "qel-core/net/0", in(10s));
    accepting.join();
    EXPECT_EQ(conn.has_value(), c.takes_a_seat) << (conn ? "connected" : conn.error().text);
    if (!conn) {
      EXPECT_NE(conn.error().text.find("too many handshakes in progress"), std::string::npos) << conn.error().text;
    }
  }
}

// A ClientHello that never ends, sent a byte at a time: each byte new handshake data.
TEST(Strangers, AHandshakeWhoseOwnBytesKeepComingEndsTwoMinutesAfterItsFirstPacket) {
  auto cfg = loopback_config(generate_keypair());
  cfg.retry_above = cfg.max_pending_handshakes;
  auto server = Endpoint::bind(cfg);
  ASSERT_TRUE(server) << server.error().text;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  {
    const auto addr = server->local_addrs()[0];
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  }
  qel::test::InitialHeader h{{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12}, {}};
  // A ClientHello of 4,000 bytes, of which a byte comes every 500 ms: its bound of 10 s
  // without its own bytes is never reached before it would be whole, after 33 min.
  std::vector<std::uint8_t> hello{0x01, 0x00, 0x0f, 0xa0};
  std::uint64_t offset = 0;
  std::uint32_t pn = 0;
  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    const auto pkt = qel::test::initial_packet(h, pn++, qel::test::crypto_frame(offset, bytes));
    offset += bytes.size();
    return !pkt.empty() && ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                               static_cast<ssize_t>(pkt.size());
  };
  const auto first = Clock::now();
  ASSERT_TRUE(send(hello));
  ASSERT_TRUE(qel::test::wait_until([&] { return server->pending_handshakes() == 1; }, 10s));
  // Byte after byte; the longest pause between two, which must stay well under 10 s.
  auto last = Clock::now();
  Clock::duration longest{};
  std::uint8_t drain[2048];
  // Looked at once, a quiet bound before its backstop: whether it stands still then.
  std::optional<bool> standing_near_backstop;
  const bool ended = qel::test::wait_until([&] {
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    const bool standing = server->pending_handshakes() == 1;
    if (!standing_near_backstop && (!standing || Clock::now() - first >= kHandshakeBackstop - kHandshakeTimeout))
      standing_near_backstop = standing;
    if (!standing) return true;
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
    return !send({0x42});
  }, kHandshakeBackstop + 60s, 500ms);
  const auto took = Clock::now() - first;
  ::close(fd);
  ASSERT_TRUE(ended) << "still in its handshake " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                     << " s after its first packet, " << offset << " bytes of it sent";
  // It went on while its bytes came, up to its backstop.
  EXPECT_LT(longest, 5s) << "the test's own sends paused too long to say";
  EXPECT_EQ(standing_near_backstop, std::optional<bool>(true))
      << "ended before its backstop, " << offset << " bytes of it sent";
}

}  // namespace
}  // namespace qel::net::quic

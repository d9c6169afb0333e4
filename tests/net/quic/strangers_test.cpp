// A host that is no member opens handshakes and keeps them pinged without ever sending
// its Handshake flight (support/stranger.hpp), from three addresses of the loopback:
// - every handshake it opened ends within its bound, however long it keeps pinging, so
//   once its Retry tokens are stale it holds nothing;
// - it never holds more than the strangers' share of the seats, nor one address more
//   than its part of that;
// - with every seat held, a caller from where a member was last proven takes the oldest
//   stranger's and connects; the endpoint says so once, with the strangers' share.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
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

qel::test::Stranger::Options from_three(const Endpoint& server, int seats) {
  qel::test::Stranger::Options o;
  o.target = server.local_addrs()[0];
  o.from = {{"", "127.0.0.2"}, {"", "127.0.0.3"}, {"", "127.0.0.4"}};
  o.seats = seats;
  o.period = 300ms;
  return o;
}

TEST(Strangers, AHandshakeThatOnlyPingsEndsAtItsBoundAndStrangersHoldOnlyTheirShare) {
  auto cfg = loopback_config(generate_keypair());
  // Every caller answers a Retry first, so a seat is the stranger's address's.
  cfg.retry_above = 0;
  cfg.handshake_timeout = 1000ms;
  auto server = Endpoint::bind(cfg);
  ASSERT_TRUE(server) << server.error().text;
  auto opts = from_three(*server, 96);
  // One dial a seat: once its token is stale its pings open nothing more.
  opts.renew = std::chrono::hours(1);
  qel::test::Stranger stranger(opts);
  ASSERT_TRUE(stranger.ok());
  std::size_t most = 0;
  ASSERT_TRUE(qel::test::wait_until([&] {
    most = std::max(most, server->pending_handshakes());
    return most >= 16;
  }, 20s)) << server->pending_handshakes();
  // Held while pinged, the seats would stay; each ends at its bound instead, and the
  // pings go on meanwhile.
  const auto pinged = stranger.pings();
  EXPECT_TRUE(qel::test::wait_until([&] {
    most = std::max(most, server->pending_handshakes());
    return server->pending_handshakes() == 0 && stranger.pings() > pinged + 96;
  }, 60s)) << server->pending_handshakes() << " handshakes still in progress";
  EXPECT_LE(most, cfg.max_stranger_handshakes);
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

}  // namespace
}  // namespace qel::net::quic

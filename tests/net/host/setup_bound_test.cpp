// What an accepted connection's set-up takes in all is counted from the connection's
// first packet, not from when its handshake ended: one whose steps keep moving, its peer
// heard all along, is past its bound 5 min after that packet, and not before.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "net/host/setup_bound.hpp"
#include "net/quic/quic.hpp"
#include "proto/identity.hpp"
#include "support/wait.hpp"

namespace qel::net::nethost {
namespace {

using namespace std::chrono_literals;
using proto::identity::generate_keypair;

quic::BindConfig loopback() {
  quic::BindConfig c{generate_keypair(), {"qel-core/net/0"}, {"127.0.0.1:0"}};
  c.discovery = false;
  return c;
}

TEST(SetupBoundEdge, ASetUpWhoseStepsKeepMovingEndsFiveMinutesAfterItsFirstPacket) {
  auto server = quic::Endpoint::bind(loopback());
  auto client = quic::Endpoint::bind(loopback());
  ASSERT_TRUE(server && client);
  std::optional<quic::Result<quic::Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(quic::Clock::now() + 10s); });
  auto dialled = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", quic::Clock::now() + 10s);
  acceptor.join();
  ASSERT_TRUE(dialled) << dialled.error().text;
  ASSERT_TRUE(accepted && *accepted);
  auto conn = **accepted;

  StageLabel stage("proof");
  SetupBound bound(1000ms, stage, SetupBound::Side::Acceptor);
  bound.watch(conn);
  EXPECT_EQ(std::chrono::nanoseconds(bound.backstop() - conn.began()), std::chrono::nanoseconds(kSetupBackstop))
      << "counted from when the set-up was bounded, not from its first packet";
  // The dialler says something, so the first bound is met.
  auto bi = dialled->open_bi(quic::Clock::now() + 10s);
  ASSERT_TRUE(bi) << bi.error().text;
  ASSERT_TRUE(bi->send.write_all(std::string_view("proof"), quic::Clock::now() + 10s));
  ASSERT_TRUE(test::wait_until([&] { return conn.stream_bytes_in() > 0; }, 10s));

  // A step each poll, the peer asked for an answer each time.
  std::optional<SetupBound::Passed> passed;
  quic::Clock::time_point at{};
  const bool ended = test::wait_until([&] {
    if ((passed = bound.past())) {
      at = quic::Clock::now();
      return true;
    }
    stage.step();
    (void)dialled->ping(quic::Clock::now() + 1s);
    return false;
  }, kSetupBackstop + 60s, 500ms);
  ASSERT_TRUE(ended) << "its set-up still not past its bound";
  EXPECT_FALSE(passed->quiet);
  EXPECT_FALSE(passed->nothing_came);
  EXPECT_EQ(passed->bound, std::chrono::duration_cast<std::chrono::milliseconds>(kSetupBackstop));
  EXPECT_GE(at, conn.began() + kSetupBackstop) << "it went on while its steps moved, up to its backstop";
}

}  // namespace
}  // namespace qel::net::nethost

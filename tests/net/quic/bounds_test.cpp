// What a peer can make an endpoint hold: unread bytes, open streams and incoming
// handshakes each stop at their bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "net/quic/core.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
#include "net/quic/slow_relay.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using proto::identity::generate_keypair;
using qel::test::wait_until;

constexpr std::size_t kConnCap = 4 * 1024 * 1024;

struct Pair {
  Endpoint server;
  Endpoint client;
  Connection dialled;
  Connection accepted;
};

Pair connect_pair(BindConfig scfg) {
  auto server = Endpoint::bind(std::move(scfg));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  EXPECT_TRUE(server && client);
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(soon()); });
  auto conn = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", soon());
  acceptor.join();
  EXPECT_TRUE(conn) << conn.error().text;
  EXPECT_TRUE(*accepted);
  return Pair{*server, *client, *conn, **accepted};
}

// A UDP socket on loopback that passes datagrams towards `to` and drops every answer,
// so the handshakes through it never finish.
class BlackHole {
 public:
  explicit BlackHole(const std::string& to) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    auto colon = to.rfind(':');
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1))));
    inet_pton(AF_INET, to.substr(0, colon).c_str(), &to_.sin_addr);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    pump_ = std::thread([this] {
      std::uint8_t buf[65536];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        if (from.sin_port == to_.sin_port || !forward_) continue;  // the server's answer: dropped
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
      }
    });
  }
  ~BlackHole() {
    stop_ = true;
    pump_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // From now on nothing passes, not even a dialler's close.
  void cut() { forward_ = false; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> forward_{true};
  std::thread pump_;
};

TEST(Bounds, UnreadBytesStayUnderTheConnectionCap) {
  auto p = connect_pair(loopback_config(generate_keypair()));
  // Three streams each try to push far more than the cap at a reader that reads nothing.
  std::vector<std::thread> writers;
  std::atomic<int> timed_out{0};
  std::vector<BiStream> streams;
  for (int i = 0; i < 3; ++i) {
    auto bi = p.dialled.open_bi(soon());
    ASSERT_TRUE(bi);
    streams.push_back(*bi);
  }
  for (auto& bi : streams) {
    writers.emplace_back([&bi, &timed_out] {
      Bytes big(3 * 1024 * 1024, 7);
      auto r = bi.send.write_all(big, in(std::chrono::seconds(3)));
      if (!r && r.error().kind == Error::Kind::TimedOut) ++timed_out;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_GE(timed_out.load(), 1) << "the writers never felt back-pressure";
  EXPECT_GT(p.accepted.buffered_bytes(), 0u);
  EXPECT_LE(p.accepted.buffered_bytes(), kConnCap);

  // Reading gives the credit back: more than the cap gets through once it is read.
  std::size_t total = 0;
  for (int i = 0; i < 3; ++i) {
    auto sbi = p.accepted.accept_bi(soon());
    ASSERT_TRUE(sbi) << sbi.error().text;
    for (;;) {
      auto chunk = sbi->recv.read_chunk(65536, in(std::chrono::milliseconds(500)));
      if (!chunk) break;
      ASSERT_TRUE(chunk->has_value());
      total += (*chunk)->size();
      EXPECT_LE(p.accepted.buffered_bytes(), kConnCap);
    }
  }
  EXPECT_GT(total, kConnCap);
}

// A peer lets this side open 128 streams at once; an open that spares the last 16 for
// the others (a bulk stream) waits once only those are left. Either goes on once one
// ends, and the spared ones are then still there for an open that may take any.
TEST(Bounds, APeerOpensNoMoreStreamsThanAllowedUntilOneEnds) {
  using Share = Connection::Share;
  using detail::kMaxBidiStreams;
  using detail::kSparedStreams;
  struct Case {
    const char* name;
    Share share;
    std::uint64_t opens;  // before one waits
  } cases[] = {
      {"any", Share::TakeAny, kMaxBidiStreams},
      {"sparing", Share::SpareForOthers, kMaxBidiStreams - kSparedStreams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = connect_pair(loopback_config(generate_keypair()));
    std::vector<BiStream> open;
    for (std::uint64_t i = 0; i < c.opens; ++i) {
      auto bi = p.dialled.open_bi(soon(), c.share);
      ASSERT_TRUE(bi) << i << ": " << bi.error().text;
      ASSERT_TRUE(bi->send.write_all("s", soon()));
      open.push_back(*bi);
    }
    auto over = p.dialled.open_bi(in(std::chrono::milliseconds(500)), c.share);
    ASSERT_FALSE(over) << "stream " << c.opens + 1 << " opened";
    EXPECT_EQ(over.error().kind, Error::Kind::TimedOut);

    // The acceptor ends one stream in both directions; one more may open.
    auto sbi = p.accepted.accept_bi(soon());
    ASSERT_TRUE(sbi);
    ASSERT_TRUE(sbi->send.finish());
    ASSERT_TRUE(open[0].send.finish());
    ASSERT_TRUE(sbi->recv.read_to_end(16, soon()));
    ASSERT_TRUE(open[0].recv.read_to_end(16, soon()));
    auto next = p.dialled.open_bi(soon(), c.share);
    ASSERT_TRUE(next) << next.error().text;

    for (std::uint64_t i = c.opens; i < kMaxBidiStreams; ++i) {
      auto bi = p.dialled.open_bi(soon());
      ASSERT_TRUE(bi) << "spared stream " << i << ": " << bi.error().text;
      open.push_back(*bi);
    }
    EXPECT_FALSE(p.dialled.open_bi(in(std::chrono::milliseconds(500)))) << "past what the peer allows";
  }
}

// Behind a deep queue the peer gives streams back late, not never: an open that finds
// every stream in use waits past its deadline while one this side ended is on its way
// back. One whose peer keeps its streams open still ends at its deadline (above).
TEST(Bounds, AnOpenWaitsPastItsDeadlineWhileAStreamItEndedIsOnItsWayBack) {
  auto p = relayed_pair(std::chrono::milliseconds(800));
  ASSERT_TRUE(p->ok());
  auto& dialled = **p->conn;
  auto& accepted = **p->accepted;
  // The acceptor ends each stream once it has read it.
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      auto bi = accepted.accept_bi(in(std::chrono::milliseconds(200)));
      if (!bi) continue;
      (void)bi->recv.read_to_end(16, in(std::chrono::seconds(30)));
      (void)bi->send.finish();
    }
  });
  for (std::uint64_t i = 0; i < detail::kMaxBidiStreams; ++i) {
    auto bi = dialled.open_bi(soon());
    ASSERT_TRUE(bi) << i << ": " << bi.error().text;
    ASSERT_TRUE(bi->send.write_all("s", soon()));
    ASSERT_TRUE(bi->send.finish());
  }
  // Each given back only after its ends crossed the relay both ways: seconds, not 200 ms.
  auto next = dialled.open_bi(in(std::chrono::milliseconds(200)));
  EXPECT_TRUE(next) << next.error().text;
  stop = true;
  acceptor.join();
}

// A queue another sender keeps full drops a full-size packet while a small one still fits
// beside it: a probe that went unanswered goes again small, so the stream keeps moving
// there, and once the queue frees it goes on at once rather than after minutes of
// doubled probe timers.
TEST(Bounds, WhileOnlySmallDatagramsPassAStreamKeepsMovingAndGoesOnOnceTheyAllPass) {
  auto p = relayed_pair(std::chrono::milliseconds(20));
  ASSERT_TRUE(p->ok());
  auto& dialled = **p->conn;
  auto& accepted = **p->accepted;
  const std::string bytes(256 * 1024, 'w');
  std::atomic<std::size_t> read{0};
  std::atomic<bool> whole{false};
  std::thread reader([&] {
    auto bi = accepted.accept_bi(in(std::chrono::seconds(60)));
    if (!bi) return;
    for (;;) {
      auto chunk = bi->recv.read_chunk(64 * 1024, in(std::chrono::seconds(120)));
      if (!chunk || !*chunk) break;
      read += (*chunk)->size();
    }
    whole = read == bytes.size();
  });
  // Every full-size datagram of the writer is dropped from its first.
  p->relay->drop_from_client_above(detail::kUnansweredProbe + 28);
  auto bi = dialled.open_bi(soon());
  ASSERT_TRUE(bi) << bi.error().text;
  std::thread writer([&] {
    (void)bi->send.write_while_taken(bytes, std::chrono::seconds(120));
    (void)bi->send.finish();
  });
  const bool moved = wait_until([&] { return read >= 16 * 1024; }, std::chrono::seconds(60));
  const std::size_t then = read;
  p->relay->drop_from_client_above(0);
  EXPECT_TRUE(moved) << "read " << then << " of " << bytes.size() << " while only small datagrams passed";
  EXPECT_TRUE(wait_until([&] { return whole.load(); }, std::chrono::seconds(60)))
      << "read " << read << " of " << bytes.size();
  writer.join();
  reader.join();
}

// An idle peer behind a path that loses most of its packets but still brings some is
// alive: its connection stands. Three in four of the peer's datagrams are lost here, so
// only the asking that goes again while an answer is missing hears it in time: each
// second on a short path; where round trips take over a second, each loss-detection time
// once that has settled near the round trip, so that four asks in a row go unanswered,
// longer than three of those times. Once nothing of it comes, it is gone within the bound
// all the same.
TEST(Bounds, AnIdlePeerMostOfWhoseAnswersAreLostIsNotTakenForGone) {
  for (const auto delay : {std::chrono::milliseconds(100), std::chrono::milliseconds(700)}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms each way");
    auto p = relayed_pair(delay);
    ASSERT_TRUE(p->ok());
    auto& dialled = **p->conn;
    auto& accepted = **p->accepted;
    // A stream's packets are many round trips measured at once.
    std::jthread reader([&] {
      auto bi = accepted.accept_bi(in(std::chrono::seconds(30)));
      while (bi) {
        auto chunk = bi->recv.read_chunk(64 * 1024, in(std::chrono::seconds(30)));
        if (!chunk || !*chunk) break;
      }
    });
    auto bi = dialled.open_bi(soon());
    ASSERT_TRUE(bi) << bi.error().text;
    ASSERT_TRUE(bi->send.write_all(std::string(64 * 1024, 'r'), in(std::chrono::seconds(30))));
    ASSERT_TRUE(bi->send.finish());
    reader.join();
    ASSERT_TRUE(wait_until([&] { return dialled.pto() < 3 * delay; }, std::chrono::seconds(60)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(dialled.pto()).count() << " ms";

    p->relay->pass_from_server_one_in(4);
    const bool ended =
        wait_until([&] { return dialled.close_info() || accepted.close_info(); }, std::chrono::seconds(60));
    ASSERT_FALSE(ended) << (dialled.close_info() ? dialled.close_info()->text : accepted.close_info()->text);

    p->relay->pass_from_server_one_in(std::numeric_limits<unsigned>::max());  // none
    ASSERT_TRUE(wait_until([&] { return dialled.close_info().has_value(); }, kIdleTimeout));
    EXPECT_TRUE(dialled.close_info()->text.starts_with("the peer answered nothing for ")) << dialled.close_info()->text;
  }
}

TEST(Bounds, IncomingHandshakesAreCappedAndTimedOut) {
  auto scfg = loopback_config(generate_keypair());
  scfg.max_pending_handshakes = 2;
  scfg.handshake_timeout = std::chrono::seconds(3);
  auto server = Endpoint::bind(scfg);
  ASSERT_TRUE(server);
  BlackHole hole(server->local_addrs()[0]);

  // Two dials whose handshakes can never finish fill the cap.
  std::vector<std::thread> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.emplace_back([&] {
      auto cfg = loopback_config(generate_keypair());
      auto client = Endpoint::bind(cfg);
      ASSERT_TRUE(client);
      auto r = client->connect(server->id(), {hole.addr()}, "qel-core/net/0", in(std::chrono::seconds(2)));
      EXPECT_FALSE(r);
    });
  }
  ASSERT_TRUE(wait_until([&] { return server->pending_handshakes() == 2; }, std::chrono::seconds(10)));
  hole.cut();

  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(client);
  auto refused = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", soon());
  ASSERT_FALSE(refused) << "a third handshake was taken past the cap";
  EXPECT_EQ(refused.error().kind, Error::Kind::Refused);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
  for (auto& t : stalled) t.join();

  // The stalled handshakes end at the handshake timeout, and room comes back.
  ASSERT_TRUE(wait_until([&] { return server->pending_handshakes() == 0; }, std::chrono::seconds(10)));
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(soon()); });
  auto ok = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", soon());
  acceptor.join();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(*accepted);
}

// A handshake over a path slow enough that the whole of it takes longer than the dial's
// deadline goes on while it hears the peer; one that hears nothing ends once it heard
// nothing for its bound, its words saying so.
TEST(Bounds, AHandshakeGoesOnWhileItHearsThePeerAndEndsWhenItHearsNothing) {
  const auto bound_of = [](BindConfig c) {
    c.handshake_timeout = std::chrono::seconds(2);
    return c;
  };
  auto server = Endpoint::bind(bound_of(loopback_config(generate_keypair())));
  auto client = Endpoint::bind(bound_of(loopback_config(generate_keypair())));
  ASSERT_TRUE(server && client);
  SlowRelay relay(server->local_addrs()[0], std::chrono::milliseconds(300));
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(in(std::chrono::seconds(30))); });
  auto slow = client->connect(server->id(), {relay.addr()}, "qel-core/net/0", in(std::chrono::seconds(1)));
  acceptor.join();
  ASSERT_TRUE(slow) << slow.error().text;
  ASSERT_TRUE(accepted && *accepted);

  // A client of its own: the slow path's round trips stay with the other.
  auto fresh = Endpoint::bind(bound_of(loopback_config(generate_keypair())));
  ASSERT_TRUE(fresh);
  BlackHole hole(server->local_addrs()[0]);
  hole.cut();
  auto silent = fresh->connect(server->id(), {hole.addr()}, "qel-core/net/0", in(std::chrono::seconds(30)));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().text.find("handshake timed out: nothing of the peer for 2s"), std::string::npos)
      << silent.error().text;
}

TEST(Bounds, AnUnknownVersionIsAnsweredWithVersionNegotiation) {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  auto addr = server->local_addrs()[0];
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A long header with version 0x1a2a3a4a, an 8-byte DCID and SCID, padded to 1200.
  std::vector<std::uint8_t> pkt(1200, 0);
  std::size_t i = 0;
  pkt[i++] = 0xc0;
  for (std::uint8_t b : {0x1a, 0x2a, 0x3a, 0x4a}) pkt[i++] = b;
  pkt[i++] = 8;
  for (int k = 0; k < 8; ++k) pkt[i++] = static_cast<std::uint8_t>(0xd0 + k);
  pkt[i++] = 8;
  for (int k = 0; k < 8; ++k) pkt[i++] = static_cast<std::uint8_t>(0x50 + k);
  ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(pkt.size()));
  std::uint8_t buf[1500];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 7) << "no answer to an unknown version";
  EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0) << "not a version negotiation packet";
  // It echoes our SCID as its DCID and lists version 1.
  ASSERT_EQ(buf[5], 8);
  EXPECT_EQ(buf[6], 0x50);
  bool lists_v1 = false;
  for (ssize_t k = 6 + 8 + 1 + 8; k + 4 <= n; k += 4) {
    if (buf[k] == 0 && buf[k + 1] == 0 && buf[k + 2] == 0 && buf[k + 3] == 1) lists_v1 = true;
  }
  EXPECT_TRUE(lists_v1);
}


// A short-header packet for no connection we know is answered with a stateless reset,
// always smaller than what came in (two endpoints cannot bounce them forever); one too
// small to be answered that way gets nothing.
TEST(Bounds, AnUnknownConnectionGetsASmallerStatelessReset) {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  auto addr = server->local_addrs()[0];
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (std::size_t size : {std::size_t(40), std::size_t(60), std::size_t(1200)}) {
    std::vector<std::uint8_t> pkt(size, 0x5a);
    pkt[0] = 0x40;  // short header, fixed bit
    ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(pkt.size()));
    std::uint8_t buf[1500];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (size < 41) {
      EXPECT_LT(n, 0) << "a packet too small for a reset was answered";
      continue;
    }
    ASSERT_GT(n, 0) << size;
    EXPECT_LT(static_cast<std::size_t>(n), size);
    EXPECT_GE(n, 21);
    EXPECT_EQ(buf[0] & 0xc0, 0x40) << "not shaped as a short-header packet";
  }
  ::close(fd);
}

}  // namespace
}  // namespace qel::net::quic

namespace qel::net::quic {
namespace {

// A peer is taken for gone only after one loss-detection time of the connection's own for
// each ask: a link whose round trips take seconds is slow, not dead; a fast one is still
// dropped after the floor, and none lasts past the idle timeout.
TEST(Bounds, APeerIsTakenForGoneAfterItsOwnLinksTimeNotAFixedOne) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds pto;
    std::chrono::nanoseconds bound;
  } cases[] = {
      {milliseconds(1), kUnansweredFor},
      {milliseconds(300), kUnansweredFor},
      {milliseconds(1000), kUnansweredFor},
      // Behind 24 kbit/s among ten members: three PTOs left room for two asks.
      {milliseconds(1750), milliseconds(8750)},
      {milliseconds(8000), milliseconds(40000)},
      {milliseconds(12000), kIdleTimeout},
      {milliseconds(40000), kIdleTimeout},
  };
  for (const auto& c : cases) EXPECT_EQ(unanswered_bound(c.pto), c.bound) << c.pto.count() << "ms";
}

}  // namespace
}  // namespace qel::net::quic

namespace qel::net::quic {
namespace {

// A write none of whose bytes were acknowledged for its stall ends when the peer holds
// them back, and goes on while the path does and still brings the peer: for as long as
// the connection's own round trips allow it to be quiet, never less than the stall.
TEST(Bounds, AWriteStallsOnlyWhenThePeerHoldsItOrThePathIsQuietPastItsRoundTrips) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool on_path;
    milliseconds quiet, stall, pto;
    bool stalls;
  } cases[] = {
      {"the peer's reader holds it, the path heard", false, milliseconds(0), milliseconds(10'000), milliseconds(100), true},
      {"on the path, the peer heard just now", true, milliseconds(0), milliseconds(10'000), milliseconds(100), false},
      {"on the path, quiet under the stall", true, milliseconds(9'999), milliseconds(10'000), milliseconds(100), false},
      {"on the path, quiet for the stall", true, milliseconds(10'000), milliseconds(10'000), milliseconds(100), true},
      {"a deep queue: quiet past the stall, within five probe times", true, milliseconds(39'999),
       milliseconds(10'000), milliseconds(8'000), false},
      {"a deep queue quiet for five probe times", true, milliseconds(40'000), milliseconds(10'000),
       milliseconds(8'000), true},
      {"a short stall on a fast link waits for the floor", true, milliseconds(4'000), milliseconds(300),
       milliseconds(1), false},
      {"never past the idle timeout", true, milliseconds(60'000), milliseconds(10'000), milliseconds(40'000), true},
  };
  for (const auto& c : cases) EXPECT_EQ(write_stalls(c.on_path, c.quiet, c.stall, c.pto), c.stalls) << c.what;
}

}  // namespace
}  // namespace qel::net::quic

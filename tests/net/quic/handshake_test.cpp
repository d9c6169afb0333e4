// The handshake paths between two real endpoints on loopback: who is accepted, who is
// refused, and what each side is told.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using proto::identity::generate_keypair;

// The defaults describe a plain dial that succeeds, so a row names only what it changes. A row
// with ok false must also give client_text, which is looked for in the dialler's error.
struct HandshakeCase {
  const char* name;
  bool x509 = false;
  bool impostor = false;      // the server shows the dialled key without its secret
  bool wrong_id = false;      // the client dials another id than the server's
  bool client_no_key = false;
  const char* alpn = "qel-core/net/0";
  bool ok = true;
  const char* client_text = "";  // a part of the dialler's error text
};

// Carries nothing but the parameter. The plain TESTs below share its name, not its code, since
// TEST builds on ::testing::Test. The leading colons matter: a bare testing would find the nested
// qel::net::quic::testing first.
class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, EndsAsExpectedOnBothSides) {
  const auto& tc = GetParam();
  auto server_key = generate_keypair();
  auto victim = generate_keypair();
  auto scfg = loopback_config(server_key);
  scfg.x509 = tc.x509;
  // With the victim's key both shown here and dialled below, the ids agree. The refusal must then
  // come from the missing secret, not from comparing ids.
  if (tc.impostor) scfg.shown_key = victim.public_key().bytes();
  auto server = Endpoint::bind(scfg);
  ASSERT_TRUE(server) << server.error().text;

  auto client_key = generate_keypair();
  auto ccfg = loopback_config(client_key);
  ccfg.x509 = tc.x509;
  ccfg.no_key = tc.client_no_key;
  auto client = Endpoint::bind(ccfg);
  ASSERT_TRUE(client) << client.error().text;

  NodeId dial = server->id();
  if (tc.impostor) dial = victim.public_key().bytes();
  // Flips the lowest bit of the last of the 32 bytes, so a comparison that stopped short of the
  // end would let this id through.
  if (tc.wrong_id) dial[31] ^= 1;

  // Written by the acceptor thread and read here only after join(), which is what makes the
  // unlocked access sound. The outer optional says that accept returned, the inner Result how it
  // ended.
  std::optional<Result<Connection>> accepted;
  // Both calls block, so accept needs a thread of its own while this one dials. In a refused case
  // accept has nothing to hand over and may run to its deadline; 1 s instead of 10 keeps those
  // rows short.
  std::thread acceptor([&] { accepted = server->accept(in(std::chrono::milliseconds(tc.ok ? 10000 : 1000))); });
  auto conn = client->connect(dial, server->local_addrs(), tc.alpn, soon());
  // Comes before any ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  acceptor.join();

  if (!tc.ok) {
    ASSERT_FALSE(conn) << "connected although it must be refused";
    EXPECT_EQ(conn.error().kind, Error::Kind::Refused) << conn.error().text;
    EXPECT_NE(conn.error().text.find(tc.client_text), std::string::npos) << conn.error().text;
    // Only the peer's refusal of every offered protocol reads as that, whatever the words.
    const auto& peer = conn.error().peer_close;
    // Compares two truths, so it checks both ways: the row named no_common_alpn must report it and
    // every other refused row must not. Renaming that row breaks the check.
    EXPECT_EQ(peer && peer->no_common_alpn(), std::string_view(tc.name) == "no_common_alpn") << conn.error().text;
    if (tc.wrong_id) {
      // The whole text is compared here, not just a part: first the id the server really has, then
      // the dialled one with its flipped bit.
      EXPECT_EQ(conn.error().text, "peer presented endpoint " + server->id_hex() + ", expected " +
                                       proto::identity::to_hex(std::span<const std::uint8_t, 32>(dial)));
    }
    ASSERT_TRUE(accepted.has_value());
    EXPECT_FALSE(*accepted) << "the server accepted a refused handshake";
    return;
  }

  ASSERT_TRUE(conn) << conn.error().text;
  // The message repeats the tests because error() may be read only when accept did return and
  // returned a failure.
  ASSERT_TRUE(accepted.has_value() && *accepted) << (accepted && !*accepted ? (*accepted).error().text : "");
  // One star opens the optional, the other the Result. It is a reference into accepted, which has
  // to stay alive for the rest of the test.
  auto& sconn = **accepted;
  EXPECT_EQ(conn->alpn(), tc.alpn);
  EXPECT_EQ(sconn.alpn(), tc.alpn);
  EXPECT_EQ(conn->remote_id(), server->id());
  EXPECT_EQ(sconn.remote_id(), client->id());
  EXPECT_EQ(sconn.remote_id_hex(), client->id_hex());
  // Both ends live in this process, so each needs a stable id of its own although they share one
  // connection.
  EXPECT_NE(conn->stable_id(), sconn.stable_id());
  EXPECT_EQ(conn->remote_addr(), server->local_addrs()[0]);

  // One round: "ping" with FIN, "pong" with FIN.
  auto bi = conn->open_bi(soon());
  ASSERT_TRUE(bi) << bi.error().text;
  // A QUIC peer learns of a stream from its first frame. As one thread plays both sides, the
  // dialler must write before the server waits in accept_bi.
  ASSERT_TRUE(bi->send.write_all("ping", soon()));
  // read_to_end on the other side needs this FIN to know that the data is complete.
  ASSERT_TRUE(bi->send.finish());
  auto sbi = sconn.accept_bi(soon());
  ASSERT_TRUE(sbi) << sbi.error().text;
  auto got = sbi->recv.read_to_end(4096, soon());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(text(*got), "ping");
  ASSERT_TRUE(sbi->send.write_all("pong", soon()));
  ASSERT_TRUE(sbi->send.finish());
  auto back = bi->recv.read_to_end(4096, soon());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(text(*back), "pong");

  // The server closes with a code and reason; the client is told both.
  sconn.close(1, "pairing busy");
  auto info = conn->closed(soon());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->cause, CloseInfo::Cause::PeerApplication);
  EXPECT_EQ(info->code, 1u);
  EXPECT_EQ(info->reason, "pairing busy");
  // The text is built from the code and then the reason in brackets, here 1 and "pairing busy".
  EXPECT_EQ(info->text, "closed by peer: 1 (pairing busy)");
  auto mine = sconn.closed(soon());
  ASSERT_TRUE(mine.has_value());
  // The same close seen from the side that called it: the cause is Local there and PeerApplication
  // at the other end.
  EXPECT_EQ(mine->cause, CloseInfo::Cause::Local);
  // Nothing more opens on a closed connection.
  auto late = conn->open_bi(in(std::chrono::milliseconds(500)));
  ASSERT_FALSE(late);
  // The kind matters as much as the failure: the call must report the closed connection, not
  // merely run out its 500 ms.
  EXPECT_EQ(late.error().kind, Error::Kind::Closed);
}

// The key mismatch and impostor rows run in both certificate modes, the ALPN and missing key rows
// only with x509 off. Each name becomes part of a gtest test name, so it must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, Handshake,
    ::testing::Values(HandshakeCase{.name = "net_alpn"}, HandshakeCase{.name = "pair_alpn", .alpn = "qel-core/pair/0"},
                      HandshakeCase{.name = "dialled_id_mismatch", .wrong_id = true, .ok = false,
                                    .client_text = "peer presented endpoint "},
                      HandshakeCase{.name = "impostor", .impostor = true, .ok = false, .client_text = "handshake failed"},
                      HandshakeCase{.name = "no_common_alpn", .alpn = "qel-core/x/0", .ok = false, .client_text = "alpn"},
                      HandshakeCase{.name = "client_without_key", .client_no_key = true, .ok = false,
                                    .client_text = "0x174"},
                      HandshakeCase{.name = "x509_net_alpn", .x509 = true},
                      HandshakeCase{.name = "x509_dialled_id_mismatch", .x509 = true, .wrong_id = true, .ok = false,
                                    .client_text = "peer presented endpoint "},
                      HandshakeCase{.name = "x509_impostor", .x509 = true, .impostor = true, .ok = false,
                                    .client_text = "handshake failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reverse of the close above, from dialler to acceptor, and with code 0: a zero code is still
// reported as a peer's close, with its number and reason.
TEST(Handshake, ApplicationCloseByTheDiallerReachesTheAcceptor) {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server && client);
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(soon()); });
  auto conn = client->connect(server->id(), server->local_addrs(), "qel-core/pair/0", soon());
  acceptor.join();
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(*accepted);
  conn->close(0, "met");
  auto info = (*accepted)->closed(soon());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->text, "closed by peer: 0 (met)");
}

// A peer whose application closes a connection as soon as it accepts it: the dialler
// has finished its side of the handshake and may or may not have seen it confirmed.
// Either the dial fails with the peer's words, or the connection it returns is already
// closing with them; it never hangs and never stays open.
TEST(Handshake, APeerThatClosesOnAcceptLeavesNoDiallerHanging) {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server && client);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      // Waits in slices of 100 ms, so the loop looks at stop again soon after the last dial even
      // when no caller comes.
      auto c = server->accept(in(std::chrono::milliseconds(100)));
      if (c) c->close(1, "too many connections awaiting proof");
    }
  });
  // Both outcomes must carry exactly these words, whether the close overtakes the dial or follows
  // it.
  const std::string said = "closed by peer: 1 (too many connections awaiting proof)";
  int refused = 0, closed_after = 0;
  for (int i = 0; i < 20; ++i) {
    auto conn = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", soon());
    if (!conn) {
      EXPECT_EQ(conn.error().kind, Error::Kind::Refused) << conn.error().text;
      EXPECT_EQ(conn.error().text, said);
      ++refused;
      continue;
    }
    // The dial won the race, so the close may still be on its way; this waits for it rather than
    // expecting it to be there already.
    auto info = conn->closed(soon());
    ASSERT_TRUE(info.has_value()) << "the peer closed it, yet it stayed open";
    EXPECT_EQ(info->cause, CloseInfo::Cause::PeerApplication);
    EXPECT_EQ(info->text, said);
    ++closed_after;
  }
  stop = true;
  closer.join();
  // Each pass adds one to exactly one counter. How the 20 split between them depends on timing, so
  // only the sum is checked.
  EXPECT_EQ(refused + closed_after, 20);
}

TEST(Handshake, TwoEndpointsUnderOneKeyAreBothReachable) {
  auto key = generate_keypair();
  auto a = Endpoint::bind(loopback_config(key));
  auto b = Endpoint::bind(loopback_config(key));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(a && b && client);
  // With equal ids the key cannot tell the two apart; only the address given to connect decides
  // which one answers.
  ASSERT_EQ(a->id(), b->id());
  // Takes pointers to the endpoints inside the two Results, so nothing is copied or moved.
  // Accepting on the same endpoint that is dialled shows the call did not land on its twin.
  for (auto* server : {&*a, &*b}) {
    std::optional<Result<Connection>> accepted;
    std::thread acceptor([&] { accepted = server->accept(soon()); });
    auto conn = client->connect(key.public_key().bytes(), server->local_addrs(), "qel-core/net/0", soon());
    acceptor.join();
    ASSERT_TRUE(conn) << conn.error().text;
    ASSERT_TRUE(*accepted) << (*accepted).error().text;
    EXPECT_EQ(conn->remote_addr(), server->local_addrs()[0]);
    EXPECT_EQ((*accepted)->remote_id(), client->id());
  }
}

// B is dialled, goes away, comes back under its key on another port and dials A: A's
// dial by B's key alone, no address given, reaches B where it came from.
TEST(Handshake, APeerBackOnANewPortIsDialledWhereItLastCameFrom) {
  auto key = generate_keypair();
  auto a = Endpoint::bind(loopback_config(generate_keypair()));
  auto first = Endpoint::bind(loopback_config(key));
  ASSERT_TRUE(a && first);
  {
    std::optional<Result<Connection>> accepted;  // held: a dropped connection is closed
    std::thread acceptor([&] { accepted = first->accept(soon()); });
    auto conn = a->connect(key.public_key().bytes(), first->local_addrs(), "qel-core/net/0", soon());
    acceptor.join();
    ASSERT_TRUE(conn) << conn.error().text;
  }
  // Holding both ports at once guarantees that they differ. Had the first been closed before, the
  // system could hand out its port again and the address check at the end would prove nothing.
  auto again = Endpoint::bind(loopback_config(key));  // bound while the first holds its port
  ASSERT_TRUE(again);
  // From here only the second endpoint can answer for this key, and the address A dialled earlier
  // is dead.
  first->close();
  {
    std::optional<Result<Connection>> accepted;
    std::thread acceptor([&] { accepted = a->accept(soon()); });
    // This incoming connection is how A gets to see the new address. The variable hides the helper
    // in() for the rest of the block.
    auto in = again->connect(a->id(), a->local_addrs(), "qel-core/net/0", soon());
    acceptor.join();
    ASSERT_TRUE(in) << in.error().text;
    ASSERT_TRUE(*accepted);
  }
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = again->accept(soon()); });
  // The address list is empty and loopback_config turns discovery off, so A has only what it
  // remembers of this key. It must prefer the newer address to the one it once dialled itself.
  auto out = a->connect(key.public_key().bytes(), {}, "qel-core/net/0", soon());
  acceptor.join();
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->remote_addr(), again->local_addrs()[0]);
  ASSERT_TRUE(*accepted);
}

TEST(Handshake, AcceptOnAClosedEndpointEndsAtOnce) {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server);
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(in(std::chrono::seconds(30))); });
  // Gives the thread time to be waiting inside accept, so that close() has to wake it. If the
  // thread is late the test still holds, as accept on a closed endpoint must end the same way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->close();
  acceptor.join();
  ASSERT_FALSE(*accepted);
  EXPECT_EQ((*accepted).error().kind, Error::Kind::Closed);
  // This call starts after the close, unlike the one above, which was already waiting.
  auto again = server->accept(in(std::chrono::seconds(30)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::Closed);
}

TEST(Handshake, BindRefusesABadOrTakenAddress) {
  auto key = generate_keypair();
  auto first = Endpoint::bind(loopback_config(key));
  ASSERT_TRUE(first);
  auto taken = loopback_config(key);
  // local_addrs() gives the port actually bound, not the 0 that was asked for, and first stays
  // alive to hold it.
  taken.bind_addrs = {first->local_addrs()[0]};
  auto second = Endpoint::bind(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Error::Kind::Io);
  EXPECT_NE(second.error().text.find("bind " + first->local_addrs()[0]), std::string::npos) << second.error().text;

  auto bad = loopback_config(key);
  bad.bind_addrs = {"localhost:1"};
  auto third = Endpoint::bind(bad);
  ASSERT_FALSE(third);
  // A host name in place of a numeric address is a fault of the configuration, hence Invalid,
  // where the port in use above gave Io.
  EXPECT_EQ(third.error().kind, Error::Kind::Invalid);
}

}  // namespace
}  // namespace qel::net::quic

namespace qel::net::quic {
namespace {

// On a socket bound to every address, replies leave from the address the peer used,
// and a dialler's path starts at the address its route picks.
TEST(Handshake, UnspecifiedBindsOnBothSidesAndFamilies) {
  // bind is the address both sockets are bound to, loopback the one to dial, with brackets for
  // IPv6 so that a port can follow.
  struct Case {
    const char* bind;
    const char* loopback;
  };
  for (auto c : {Case{"0.0.0.0:0", "127.0.0.1"}, Case{"[::]:0", "[::1]"}}) {
    SCOPED_TRACE(c.bind);
    auto scfg = loopback_config(generate_keypair());
    scfg.bind_addrs = {c.bind};
    auto ccfg = loopback_config(generate_keypair());
    ccfg.bind_addrs = {c.bind};
    auto server = Endpoint::bind(scfg);
    auto client = Endpoint::bind(ccfg);
    ASSERT_TRUE(server && client);
    // Searches from the end because an IPv6 address has colons of its own, and keeps the colon:
    // "[::]:4433" gives ":4433", and the target becomes "[::1]:4433".
    auto port = server->local_addrs()[0].substr(server->local_addrs()[0].rfind(':'));
    std::string target = std::string(c.loopback) + port;
    std::optional<Result<Connection>> accepted;
    std::thread acceptor([&] { accepted = server->accept(soon()); });
    auto conn = client->connect(server->id(), {target}, "qel-core/net/0", soon());
    acceptor.join();
    ASSERT_TRUE(conn) << conn.error().text;
    ASSERT_TRUE(*accepted);
    // The peer is known by the loopback address that was dialled, not by the unspecified one its
    // socket is bound to.
    EXPECT_EQ(conn->remote_addr(), target);
    auto bi = conn->open_bi(soon());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(bi->send.write_all("over", soon()));
    ASSERT_TRUE(bi->send.finish());
    auto sbi = (*accepted)->accept_bi(soon());
    ASSERT_TRUE(sbi);
    auto got = sbi->recv.read_to_end(16, soon());
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), "over");
  }
}

}  // namespace
}  // namespace qel::net::quic

// The seed proof between two real endpoints on loopback.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/quic/quic.hpp"
#include "net/seedproof/catchup.hpp"
#include "net/seedproof/exchange.hpp"
#include "net/seedproof/proof_fixture.hpp"

namespace qel::net::seedproofx {
namespace {

using namespace fixture;
using quic::Connection;
using quic::Endpoint;
using seedproof::ProofSet;
using seedproof::Role;
using seedproof::SubnetOffer;
using Bytes = std::vector<std::uint8_t>;

quic::Deadline soon() { return Clock::now() + std::chrono::seconds(10); }

quic::BindConfig loopback(const proto::identity::KeyPair& key) {
  return {.key = key,
          .alpns = {"qel-core/net/0"},
          .bind_addrs = {"127.0.0.1:0"},
          .discovery = false,
          .x509 = false,
          .shown_key = std::nullopt,
          .no_key = false,
          .max_pending_handshakes = 64,
          .handshake_timeout = quic::kHandshakeTimeout};
}

// A mesh connection between the endpoints of two nodes.
struct Link {
  Endpoint dialer_ep;
  Endpoint acceptor_ep;
  Connection dialled;
  Connection accepted;
};

Link connect(const Node& d, const Node& a) {
  auto acceptor_ep = Endpoint::bind(loopback(a.key));
  auto dialer_ep = Endpoint::bind(loopback(d.key));
  EXPECT_TRUE(acceptor_ep && dialer_ep);
  std::optional<quic::Result<Connection>> accepted;
  std::thread t([&] { accepted = acceptor_ep->accept(soon()); });
  auto dialled = dialer_ep->connect(acceptor_ep->id(), acceptor_ep->local_addrs(), "qel-core/net/0",
                                    soon());
  t.join();
  EXPECT_TRUE(dialled) << dialled.error().text;
  EXPECT_TRUE(accepted && *accepted);
  return Link{*dialer_ep, *acceptor_ep, *dialled, **accepted};
}

struct Outcome {
  ProofOutcome dialer;
  ProofOutcome acceptor;
};

Outcome prove(Node& d, Node& a) {
  Link link = connect(d, a);
  auto dctx = d.context();
  auto actx = a.context();
  auto acceptor = std::async(std::launch::async, [&] {
    return run_acceptor(a.key.public_key(), link.accepted, a.subnets, actx, kAddr, a.stage);
  });
  Outcome o;
  o.dialer = run_dialer(d.key.public_key(), link.dialled, d.subnets, dctx, kAddr, d.stage,
                        Clock::now() + std::chrono::seconds(10));
  o.acceptor = acceptor.get();
  return o;
}

std::vector<std::string> keys(const RosterPayload& p) {
  std::vector<std::string> out;
  for (const auto& m : p.members) out.push_back(m.pubkey_hex);
  for (const auto& t : p.tombstones) out.push_back("tomb:" + t.pubkey_hex);
  return out;
}

TEST(SeedProofOverQuic, ProvesAndCatchesUp) {
  const std::string s6 = crypto::hex::lower(seed_of(16));
  const std::string admin6 = crypto::hex::lower(seed_of(0xad));
  struct Case {
    const char* name;
    std::vector<SubnetSeed> dialer, acceptor;
    bool dialer_knows_admin;
    ProofOutcome dialer_result, acceptor_result;
    std::vector<std::string> acceptor_adopted;
  };
  std::vector<Case> cases;
  cases.push_back({"shared subnet, same epoch", {}, {}, false, Names{"ops"}, Names{"ops"}, {}});
  cases.back().dialer = {subnet("ops", 10, 5), subnet("dev", 50, 1)};
  cases.back().acceptor = {subnet("ops", 10, 5)};
  cases.push_back({"nothing shared", {}, {}, false, std::nullopt, std::nullopt, {}});
  cases.back().dialer = {subnet("dev", 50, 1)};
  cases.back().acceptor = {subnet("ops", 10, 5)};
  cases.push_back({"acceptor one rotation behind, a known admin", {}, {}, true, Names{}, Names{"ops"},
                   {"seed ops " + s6 + " 6", "admin ops " + admin6 + " 6"}});
  cases.back().dialer = {subnet("ops", 10, 6, true, 0xad)};
  cases.back().acceptor = {subnet("ops", 10, 5, true, 0x0a)};
  cases.push_back({"acceptor one rotation behind, not known to hold admin", {}, {}, false, Names{}, Names{"ops"},
                   {"seed ops " + s6 + " 6"}});
  cases.back().dialer = {subnet("ops", 10, 6, true, 0xad)};
  cases.back().acceptor = {subnet("ops", 10, 5, true, 0x0a)};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node d, a;
    d.subnets = c.dialer;
    a.subnets = c.acceptor;
    d.stores.peer_is_admin = c.dialer_knows_admin;
    d.stores.roster = {{row("d1", "ops", 3), row("d2", "dev", 1)}, {{"t1", "ops", "1700000005"}}};
    a.stores.roster = {{row("a1", "ops", 4)}, {}};
    Outcome o = prove(d, a);
    EXPECT_EQ(o.dialer, c.dialer_result);
    EXPECT_EQ(o.acceptor, c.acceptor_result);
    EXPECT_EQ(a.stores.adopted, c.acceptor_adopted);
    EXPECT_TRUE(d.stores.adopted.empty());
    if (!c.acceptor_result) {
      EXPECT_TRUE(a.stores.merged.empty());
      EXPECT_TRUE(d.stores.merged.empty());
      continue;
    }
    // Rows of the subnets proven in each direction, both ways.
    ASSERT_EQ(a.stores.merged.size(), 1u);
    ASSERT_EQ(d.stores.merged.size(), 1u);
    // A member one rotation behind is offered the rows too, so it holds the tombstones
    // before the seed it is handed; the answer leaves out what the dialer showed.
    EXPECT_EQ(keys(a.stores.merged[0]), (std::vector<std::string>{"d1", "tomb:t1"}));
    EXPECT_EQ(keys(d.stores.merged[0]), std::vector<std::string>{"a1"});
  }
}

// A dishonest dialer speaking the frames by hand on its own stream.
ProofOutcome against_hand_dialer(Node& a, const Node& d, const std::function<void(quic::BiStream&, Connection&)>& body,
                                 Deadline deadline = Deadline::max()) {
  Link link = connect(d, a);
  auto actx = a.context();
  auto acceptor = std::async(std::launch::async, [&] {
    return run_acceptor(a.key.public_key(), link.accepted, a.subnets, actx, kAddr, a.stage, deadline);
  });
  auto bi = link.dialled.open_bi(soon());
  EXPECT_TRUE(bi);
  if (bi) body(*bi, link.dialled);
  return acceptor.get();
}

TEST(SeedProofOverQuic, RefusesATamperedTag) {
  Node d, a;
  a.subnets = {subnet("ops", 10, 5, false)};
  const SubnetSeed ops = subnet("ops", 10, 5, false);
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered" : "honest");
    ProofOutcome got = against_hand_dialer(a, d, [&](quic::BiStream& s, Connection&) {
      auto deadline = soon();
      seedproof::ProofTranscript t{"ops", 5, d.key.public_key().bytes(), a.key.public_key().bytes(), {}, {}};
      t.dialer_nonce.fill(7);
      ASSERT_TRUE(write_frame(s.send, seedproof::encode_message(SubnetOffer{t.dialer_nonce, {"ops"}}), deadline));
      auto answer = read_frame(s.recv, kFrameLimit, deadline);
      ASSERT_TRUE(answer);
      auto offer = seedproof::decode_message(*answer);
      ASSERT_TRUE(offer && std::holds_alternative<SubnetOffer>(*offer));
      t.acceptor_nonce = std::get<SubnetOffer>(*offer).nonce;
      auto key = *seedproof::derive_mesh_key(ops.seed, "ops", 5);
      ProofSet set{{{5, seedproof::seed_proof_mac(t, key, Role::Dialer)}}};
      if (tamper) set.entries[0].tag[31] ^= 0x01;
      ASSERT_TRUE(write_frame(s.send, seedproof::encode_message(set), deadline));
      // The acceptor shows its tags before it checks ours.
      auto theirs = read_frame(s.recv, kFrameLimit, deadline);
      ASSERT_TRUE(theirs);
      (void)s.send.finish();
    });
    EXPECT_EQ(got, tamper ? std::nullopt : ProofOutcome(Names{"ops"}));
  }
}

// A key-holder that connects and then stalls holds neither side past the bound.
TEST(SeedProofOverQuic, AStalledPeerTimesOut) {
  Node d, a;
  d.subnets = {subnet("ops", 10, 5)};
  a.subnets = {subnet("ops", 10, 5)};

  // The acceptor takes the connection and never answers: the dialer gives up at its
  // deadline, its label on the step it was waiting in.
  {
    Link link = connect(d, a);
    ProofOutcome got = run_dialer(d.key.public_key(), link.dialled, d.subnets, d.context(), kAddr, d.stage,
                                  Clock::now() + std::chrono::milliseconds(500));
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(d.stage.get(), "seed-proof-recv");
  }

  // The dialer stalls, with its stream open and silent or after its offer. Nobody gives the
  // acceptor a deadline: its own bound ends the proof. Both run side by side.
  std::vector<std::function<void(quic::BiStream&)>> stalls = {
      [](quic::BiStream&) {},
      [&](quic::BiStream& s) {
        auto deadline = soon();
        ASSERT_TRUE(write_frame(s.send, seedproof::encode_message(SubnetOffer{{}, {"ops"}}), deadline));
        ASSERT_TRUE(read_frame(s.recv, kFrameLimit, deadline));
      },
  };
  std::vector<std::future<ProofOutcome>> outcomes;
  std::vector<std::unique_ptr<Node>> acceptors;
  std::vector<std::shared_ptr<Link>> links;
  std::vector<quic::BiStream> held;  // a released stream would end the proof at once
  for (auto& stall : stalls) {
    acceptors.push_back(std::make_unique<Node>());
    Node& acc = *acceptors.back();
    acc.subnets = {subnet("ops", 10, 5)};
    links.push_back(std::make_shared<Link>(connect(d, acc)));
    auto link = links.back();
    outcomes.push_back(std::async(std::launch::async, [link, &acc] {
      return run_acceptor(acc.key.public_key(), link->accepted, acc.subnets, acc.context(), kAddr, acc.stage);
    }));
    auto bi = link->dialled.open_bi(soon());
    ASSERT_TRUE(bi);
    stall(*bi);
    held.push_back(std::move(*bi));
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    // Far past the bound, so only the acceptor's own bound can have ended it.
    bool ended = outcomes[i].wait_for(kProofBound * 4) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) links[i]->acceptor_ep.close();  // report the failure instead of hanging on it
    EXPECT_EQ(outcomes[i].get(), std::nullopt);
    EXPECT_FALSE(links[i]->dialled.close_info().has_value());  // the stalled peer is still connected
  }
}

TEST(SeedProofFramesOverQuic, AcceptAFullFrameAndRefuseLongerOnes) {
  Node d, a;
  Link link = connect(d, a);
  auto deadline = soon();
  auto bi = link.dialled.open_bi(deadline);
  ASSERT_TRUE(bi);
  Bytes full(kFrameLimit, 0x5c);
  ASSERT_TRUE(write_frame(bi->send, full, deadline));
  ASSERT_TRUE(bi->send.write_all(Bytes{0, 1, 0, 1}, deadline));
  ASSERT_TRUE(bi->send.finish());
  auto in = link.accepted.accept_bi(deadline);
  ASSERT_TRUE(in);
  auto got = read_frame(in->recv, kFrameLimit, deadline);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, full);
  EXPECT_FALSE(read_frame(in->recv, kFrameLimit, deadline).has_value());
}

}  // namespace
}  // namespace qel::net::seedproofx

#include "net/seedproof/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hex.hpp"
#include "net/seedproof/catchup.hpp"
#include "net/seedproof/pipe_stream.hpp"
#include "net/seedproof/proof_fixture.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net::seedproofx {
namespace {

using seedproof::ProofSet;
using seedproof::Role;
using seedproof::SubnetOffer;
using pipes::Bytes;
using pipes::PipePair;
using namespace fixture;


struct PairRun {
  ProofOutcome dialer;
  ProofOutcome acceptor;
  std::vector<Bytes> d2a;
  std::vector<Bytes> a2d;
  bool dialer_finished = false;
  bool acceptor_finished = false;
};

const std::chrono::milliseconds kShort{300};

PairRun run_pair(Node& d, Node& a, const std::optional<ProofContext>& dctx, const std::optional<ProofContext>& actx,
                 Deadline deadline = Deadline::max()) {
  PipePair p;
  p.dialer_end->watch(&d.stage);
  p.dialer_end->seen = &d.stages_seen;
  PairRun r;
  std::thread dialer([&] {
    StreamSource src = [&](Deadline) -> std::unique_ptr<ProofStream> { return std::move(p.dialer_end); };
    r.dialer = run_proof(Role::Dialer, d.key.public_key(), a.key.public_key().span(), d.subnets, dctx, kAddr, d.stage,
                         src, deadline);
  });
  StreamSource src = [&](Deadline) -> std::unique_ptr<ProofStream> { return std::move(p.acceptor_end); };
  r.acceptor = run_proof(Role::Acceptor, a.key.public_key(), d.key.public_key().span(), a.subnets, actx, kAddr, a.stage,
                         src, deadline);
  dialer.join();
  r.d2a = p.d2a->frames();
  r.a2d = p.a2d->frames();
  r.dialer_finished = p.d2a->was_finished();
  r.acceptor_finished = p.a2d->was_finished();
  return r;
}

PairRun run_pair(Node& d, Node& a, Deadline deadline = Deadline::max()) {
  return run_pair(d, a, d.context(), a.context(), deadline);
}

// The body of a written frame.
Bytes body(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

std::vector<std::string> offered_names(const Bytes& frame) {
  auto m = seedproof::decode_message(body(frame));
  if (!m || !std::holds_alternative<SubnetOffer>(*m)) return {"<not an offer>"};
  return std::get<SubnetOffer>(*m).names;
}

std::size_t proof_entries(const Bytes& frame) {
  auto m = seedproof::decode_message(body(frame));
  if (!m || !std::holds_alternative<ProofSet>(*m)) return 99;
  return std::get<ProofSet>(*m).entries.size();
}

TEST(SeedProofExchange, AgreesOnTheSharedSubnetsAndProvesThem) {
  struct Case {
    const char* name;
    std::vector<SubnetSeed> dialer, acceptor;
    std::vector<std::string> agreed;
    ProofOutcome result;  // the same on both sides
  };
  std::vector<Case> cases;
  cases.push_back({"one subnet, same epoch", {}, {}, {"ops"}, Names{"ops"}});
  cases.back().dialer.push_back(subnet("ops", 10, 5));
  cases.back().acceptor.push_back(subnet("ops", 10, 5));
  cases.push_back({"offered twice and out of order", {}, {}, {"alpha", "beta"}, Names{"alpha", "beta"}});
  for (auto n : {"beta", "alpha", "beta"}) cases.back().dialer.push_back(subnet(n, n[0] == 'a' ? 20 : 30, 3));
  for (auto n : {"gamma", "beta", "alpha"}) cases.back().acceptor.push_back(subnet(n, n[0] == 'a' ? 20 : 30, 3));
  cases.push_back({"a subnet the acceptor lacks is left out", {}, {}, {"ops"}, Names{"ops"}});
  cases.back().dialer.push_back(subnet("zeta", 40, 1));
  cases.back().dialer.push_back(subnet("ops", 10, 1, false));
  cases.back().acceptor.push_back(subnet("ops", 10, 1, false));
  cases.push_back({"nothing shared", {}, {}, {}, std::nullopt});
  cases.back().dialer.push_back(subnet("ops", 10, 5));
  cases.back().acceptor.push_back(subnet("dev", 10, 5));
  cases.push_back({"a dialer without subnets", {}, {}, {}, std::nullopt});
  cases.back().acceptor.push_back(subnet("dev", 10, 5));
  cases.push_back({"same name, other seed", {}, {}, {"ops"}, std::nullopt});
  cases.back().dialer.push_back(subnet("ops", 10, 5));
  cases.back().acceptor.push_back(subnet("ops", 90, 5));

  for (bool with_context : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_context ? ", with context" : ", without context"));
      Node d, a;
      d.with_context = a.with_context = with_context;
      d.subnets = c.dialer;
      a.subnets = c.acceptor;
      PairRun r = run_pair(d, a);
      EXPECT_EQ(r.dialer, c.result);
      EXPECT_EQ(r.acceptor, c.result);
      ASSERT_FALSE(r.a2d.empty());
      EXPECT_EQ(offered_names(r.a2d[0]), c.agreed);
      // One proof set per agreed name each way, each with the current and any previous tag.
      if (!c.agreed.empty()) {
        ASSERT_GE(r.d2a.size(), 1 + c.agreed.size());
        ASSERT_GE(r.a2d.size(), 1 + c.agreed.size());
        for (std::size_t i = 0; i < c.agreed.size(); ++i) {
          const SubnetSeed* s = index_subnets(c.acceptor).at(c.agreed[i]);
          EXPECT_EQ(proof_entries(r.d2a[1 + i]), s->prev_seed ? 2u : 1u);
          EXPECT_EQ(proof_entries(r.a2d[1 + i]), s->prev_seed ? 2u : 1u);
        }
      }
      // Without a context nothing follows the tags.
      if (!with_context) {
        EXPECT_EQ(r.d2a.size(), c.agreed.empty() ? 1u : 1 + c.agreed.size());
        EXPECT_EQ(r.a2d.size(), c.agreed.empty() ? 1u : 1 + c.agreed.size());
      }
      // An empty agreed list is ended cleanly on both sides.
      if (c.agreed.empty()) {
        EXPECT_TRUE(r.acceptor_finished);
        EXPECT_TRUE(r.dialer_finished);
      }
    }
  }
}

TEST(SeedProofExchange, DialerStagesFollowTheExchange) {
  for (bool with_context : {true, false}) {
    Node d, a;
    d.with_context = a.with_context = with_context;
    d.subnets.push_back(subnet("ops", 10, 5));
    a.subnets.push_back(subnet("ops", 10, 5));
    PairRun r = run_pair(d, a);
    ASSERT_EQ(r.dialer, Names{"ops"});
    std::vector<std::string> want{"w:seed-proof-send", "r:seed-proof-recv", "w:seed-proof-send", "r:seed-proof-recv"};
    if (with_context) {
      // The roster, the seed list, the readmissions, the removals' epochs, then the
      // removals the readmissions lifted, each sent and then read.
      for (int i = 0; i < 5; ++i) {
        for (auto s : {"w:roster-exchange", "r:roster-exchange"}) want.push_back(s);
      }
    }
    EXPECT_EQ(d.stages_seen, want);
    EXPECT_EQ(d.stage.get(), "roster-exchange");
    EXPECT_EQ(a.stage.get(), "quic-connect");
  }
}

TEST(SeedProofExchange, OneRotationApartCountsByTheRosterVerdict) {
  // The dialer rotated to epoch 6 and kept the seed of 5, which the acceptor still uses.
  struct Case {
    const char* name;
    bool ahead_is_dialer;
    std::optional<std::uint8_t> ahead_verdict;  // how the node ahead sees the one behind
    ProofOutcome ahead, behind;
  };
  const Case cases[] = {
      {"live member behind", true, 0, Names{}, Names{"ops"}},
      {"tombstoned behind", true, 1, std::nullopt, Names{"ops"}},
      {"no roster row behind", true, 2, std::nullopt, Names{"ops"}},
      {"no context on the node ahead", true, std::nullopt, Names{}, Names{"ops"}},
      {"acceptor ahead, live member", false, 0, Names{}, Names{"ops"}},
      {"acceptor ahead, tombstoned", false, 1, std::nullopt, Names{"ops"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node ahead, behind;
    ahead.subnets.push_back(subnet("ops", 10, 6));
    behind.subnets.push_back(subnet("ops", 10, 5, false));
    if (c.ahead_verdict) {
      ahead.stores.verdicts["ops"] = *c.ahead_verdict;
    } else {
      ahead.with_context = false;
    }
    PairRun r = c.ahead_is_dialer ? run_pair(ahead, behind) : run_pair(behind, ahead);
    EXPECT_EQ(c.ahead_is_dialer ? r.dialer : r.acceptor, c.ahead);
    EXPECT_EQ(c.ahead_is_dialer ? r.acceptor : r.dialer, c.behind);
  }

  // A peer two rotations apart proves nothing.
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 7));
  a.subnets.push_back(subnet("ops", 10, 5));
  PairRun r = run_pair(d, a);
  EXPECT_EQ(r.dialer, std::nullopt);
  EXPECT_EQ(r.acceptor, std::nullopt);
}

TEST(SeedProofExchange, ANoRowPeerCountsOnlyWithTheCurrentSeed) {
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 5));
  d.subnets.push_back(subnet("dev", 50, 3));
  a.subnets.push_back(subnet("ops", 10, 5));
  a.subnets.push_back(subnet("dev", 50, 4));  // the acceptor is ahead in dev
  a.stores.verdicts = {{"ops", 2}, {"dev", 2}};
  PairRun r = run_pair(d, a);
  EXPECT_EQ(r.acceptor, Names{"ops"});
  EXPECT_EQ(r.dialer, (Names{"dev", "ops"}));
}

// A peer driven by hand, to send what an honest node never would.
struct Script {
  std::unique_ptr<ProofStream> end;
  std::shared_ptr<pipes::Direction> from_peer;
  Deadline deadline = Clock::now() + std::chrono::seconds(20);

  // The routine under test has returned and let go of its end.
  bool peer_gone() {
    std::lock_guard lock(from_peer->mu);
    return from_peer->released;
  }

  void send(const Bytes& b) { ASSERT_TRUE(write_frame(*end, b, deadline)); }
  void send(const seedproof::SeedProofMessage& m) { send(seedproof::encode_message(m)); }
  std::optional<seedproof::SeedProofMessage> receive() {
    auto f = read_frame(*end, kFrameLimit, deadline);
    if (!f) return std::nullopt;
    return seedproof::decode_message(*f);
  }
  template <class M>
  M receive_as() {
    auto m = receive();
    EXPECT_TRUE(m && std::holds_alternative<M>(*m));
    return m && std::holds_alternative<M>(*m) ? std::get<M>(*m) : M{};
  }
};

struct Transcripts {
  seedproof::ProofTranscript make(const std::string& name, std::uint64_t epoch) const {
    return {name, epoch, dialer_id, acceptor_id, dialer_nonce, acceptor_nonce};
  }
  seedproof::NodeIdBytes dialer_id{}, acceptor_id{};
  seedproof::Nonce dialer_nonce{}, acceptor_nonce{};
};

ProofSet honest_set(const Transcripts& t, const SubnetSeed& s, Role role) {
  ProofSet set;
  auto key = *seedproof::derive_mesh_key(s.seed, s.name, s.epoch);
  set.entries.push_back({s.epoch, seedproof::seed_proof_mac(t.make(s.name, s.epoch), key, role)});
  return set;
}

// Runs the real acceptor against a scripted dialer.
ProofOutcome against_scripted_dialer(Node& a, const Node& d, const std::function<void(Script&, Transcripts&)>& body,
                                     Deadline deadline = Deadline::max()) {
  PipePair p;
  Script s{std::move(p.dialer_end), p.a2d};
  Transcripts t;
  t.dialer_id = d.key.public_key().bytes();
  t.acceptor_id = a.key.public_key().bytes();
  auto actx = a.context();
  auto fut = std::async(std::launch::async, [&] {
    StreamSource src = [&](Deadline) -> std::unique_ptr<ProofStream> { return std::move(p.acceptor_end); };
    return run_proof(Role::Acceptor, a.key.public_key(), d.key.public_key().span(), a.subnets, actx, kAddr, a.stage,
                     src, deadline);
  });
  body(s, t);
  s.end.reset();
  return fut.get();
}

// Runs the real dialer against a scripted acceptor.
ProofOutcome against_scripted_acceptor(Node& d, const Node& a, const std::function<void(Script&, Transcripts&)>& body,
                                       Deadline deadline = Deadline::max()) {
  PipePair p;
  Script s{std::move(p.acceptor_end), p.d2a};
  Transcripts t;
  t.dialer_id = d.key.public_key().bytes();
  t.acceptor_id = a.key.public_key().bytes();
  auto dctx = d.context();
  auto fut = std::async(std::launch::async, [&] {
    StreamSource src = [&](Deadline) -> std::unique_ptr<ProofStream> { return std::move(p.dialer_end); };
    return run_proof(Role::Dialer, d.key.public_key(), a.key.public_key().span(), d.subnets, dctx, kAddr, d.stage,
                     src, deadline);
  });
  body(s, t);
  s.end.reset();
  return fut.get();
}

TEST(SeedProofExchange, AcceptorRefusesADishonestDialer) {
  Node a, d;
  a.subnets.push_back(subnet("ops", 10, 5, false));
  d.subnets.push_back(subnet("ops", 10, 5, false));
  const SubnetSeed& ops = d.subnets[0];
  auto offer = [](Script& s, Transcripts& t) {
    t.dialer_nonce.fill(0x61);
    s.send(SubnetOffer{t.dialer_nonce, {"ops"}});
    t.acceptor_nonce = s.receive_as<SubnetOffer>().nonce;
  };
  struct Case {
    const char* name;
    std::function<void(Script&, Transcripts&)> body;
    bool proven;
  };
  const Case cases[] = {
      {"honest", [&](Script& s, Transcripts& t) {
         offer(s, t);
         s.send(honest_set(t, ops, Role::Dialer));
         (void)s.receive_as<ProofSet>();
       }, true},
      {"tampered tag", [&](Script& s, Transcripts& t) {
         offer(s, t);
         ProofSet set = honest_set(t, ops, Role::Dialer);
         set.entries[0].tag[7] ^= 1;
         s.send(set);
         (void)s.receive();
       }, false},
      {"tag made for the acceptor's role", [&](Script& s, Transcripts& t) {
         offer(s, t);
         s.send(honest_set(t, ops, Role::Acceptor));
         (void)s.receive();
       }, false},
      {"right tag, wrong epoch", [&](Script& s, Transcripts& t) {
         offer(s, t);
         ProofSet set = honest_set(t, ops, Role::Dialer);
         set.entries[0].epoch = 4;
         s.send(set);
         (void)s.receive();
       }, false},
      {"wrong tag first, right tag second", [&](Script& s, Transcripts& t) {
         offer(s, t);
         ProofSet set = honest_set(t, ops, Role::Dialer);
         set.entries.insert(set.entries.begin(), {5, {}});
         s.send(set);
         (void)s.receive();
       }, true},
      {"three tags", [&](Script& s, Transcripts& t) {
         offer(s, t);
         ProofSet set = honest_set(t, ops, Role::Dialer);
         Bytes raw = seedproof::encode_message(set);
         raw[4] = 3;
         for (int i = 0; i < 2; ++i) raw.insert(raw.end(), raw.begin() + 5, raw.begin() + 45);
         s.send(raw);
       }, false},
      {"proof set first", [&](Script& s, Transcripts&) { s.send(ProofSet{}); }, false},
      {"reserved message first", [&](Script& s, Transcripts&) { s.send(seedproof::Reserved0{}); }, false},
      {"offer where a proof set belongs", [&](Script& s, Transcripts& t) {
         offer(s, t);
         s.send(SubnetOffer{});
       }, false},
      {"undecodable frame", [&](Script& s, Transcripts&) { s.send(Bytes{0x09}); }, false},
      {"frame of length 0", [&](Script& s, Transcripts&) { ASSERT_TRUE(s.end->write_all(Bytes(4, 0), s.deadline)); }, false},
      {"frame of length 65537", [&](Script& s, Transcripts&) {
         ASSERT_TRUE(s.end->write_all(Bytes{0, 1, 0, 1}, s.deadline));
         ASSERT_TRUE(s.end->write_all(Bytes(65537, 0), s.deadline));
       }, false},
      {"closed after the offer", [&](Script& s, Transcripts& t) {
         offer(s, t);
         s.end->finish();
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProofOutcome got = against_scripted_dialer(a, d, c.body);
    EXPECT_EQ(got, c.proven ? ProofOutcome(Names{"ops"}) : std::nullopt);
  }
}

TEST(SeedProofExchange, DialerRefusesADishonestAcceptor) {
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 5, false));
  a.subnets.push_back(subnet("ops", 10, 5, false));
  const SubnetSeed& ops = a.subnets[0];
  auto answer = [](Script& s, Transcripts& t, std::vector<std::string> names) {
    t.dialer_nonce = s.receive_as<SubnetOffer>().nonce;
    t.acceptor_nonce.fill(0x62);
    s.send(SubnetOffer{t.acceptor_nonce, std::move(names)});
  };
  struct Case {
    const char* name;
    std::function<void(Script&, Transcripts&)> body;
    bool proven;
  };
  const Case cases[] = {
      {"honest", [&](Script& s, Transcripts& t) {
         answer(s, t, {"ops"});
         (void)s.receive_as<ProofSet>();
         s.send(honest_set(t, ops, Role::Acceptor));
       }, true},
      {"reflects the dialer's own tags", [&](Script& s, Transcripts& t) {
         answer(s, t, {"ops"});
         s.send(s.receive_as<ProofSet>());
       }, false},
      {"names a subnet the dialer lacks", [&](Script& s, Transcripts& t) {
         answer(s, t, {"ops", "zeta"});
         EXPECT_FALSE(s.receive().has_value());  // the dialer ends its half, sends no tags
       }, false},
      {"answers with no subnet", [&](Script& s, Transcripts& t) {
         answer(s, t, {});
         EXPECT_FALSE(s.receive().has_value());
       }, false},
      {"closes after the offer", [&](Script& s, Transcripts& t) { answer(s, t, {"ops"}); }, false},
      {"answers the offer with a proof set", [&](Script& s, Transcripts&) {
         (void)s.receive();
         s.send(ProofSet{});
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProofOutcome got = against_scripted_acceptor(d, a, c.body);
    EXPECT_EQ(got, c.proven ? ProofOutcome(Names{"ops"}) : std::nullopt);
  }
}

TEST(SeedProofExchange, APeerIdThatIsNoKeyFailsBeforeAnyStream) {
  std::array<std::uint8_t, 32> bad{};
  bool found = false;
  for (int i = 0; i < 256 && !found; ++i) {
    bad[0] = static_cast<std::uint8_t>(i);
    found = !proto::identity::public_key_from_bytes(bad).has_value();
  }
  ASSERT_TRUE(found);
  Node n;
  n.subnets.push_back(subnet("ops", 10, 5));
  for (Role role : {Role::Dialer, Role::Acceptor}) {
    bool asked = false;
    StreamSource src = [&](Deadline) -> std::unique_ptr<ProofStream> {
      asked = true;
      return nullptr;
    };
    auto ctx = n.context();
    EXPECT_EQ(run_proof(role, n.key.public_key(), bad, n.subnets, ctx, kAddr, n.stage, src, Deadline::max()),
              std::nullopt);
    EXPECT_FALSE(asked);
  }
  // No stream to be had fails too.
  Node peer;
  StreamSource none = [](Deadline) -> std::unique_ptr<ProofStream> { return nullptr; };
  EXPECT_EQ(run_proof(Role::Dialer, n.key.public_key(), peer.key.public_key().span(), n.subnets, n.context(), kAddr,
                      n.stage, none, Deadline::max()),
            std::nullopt);
}

TEST(SeedProofFrames, CarryOneLengthPrefixedBody) {
  PipePair p;
  Deadline soon = Clock::now() + std::chrono::seconds(5);
  for (std::size_t n : {std::size_t{1}, std::size_t{300}, kFrameLimit}) {
    Bytes b(n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(write_frame(*p.dialer_end, b, soon));
    auto got = read_frame(*p.acceptor_end, kFrameLimit, soon);
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(*got, b);
  }
  const auto written = p.d2a->frames();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1].size(), 304u);
  EXPECT_EQ(Bytes(written[1].begin(), written[1].begin() + 4), (Bytes{0, 0, 1, 0x2c}));
  EXPECT_EQ(written[2].size(), kFrameLimit + 4);

  struct Case {
    const char* name;
    Bytes raw;
    bool finish;
  };
  const Case cases[] = {
      {"length 0", {0, 0, 0, 0, 1}, false},
      {"length 65537", {0, 1, 0, 1, 0}, false},
      {"length above any limit", {0xff, 0xff, 0xff, 0xff}, false},
      {"ended inside the length", {0, 0}, true},
      {"ended inside the body", {0, 0, 0, 3, 1, 2}, true},
      {"ended before anything", {}, true},
  };
  for (const auto& c : cases) {
    PipePair q;
    if (!c.raw.empty()) {
      ASSERT_TRUE(q.dialer_end->write_all(c.raw, soon));
    }
    if (c.finish) q.dialer_end->finish();
    EXPECT_FALSE(read_frame(*q.acceptor_end, kFrameLimit, Clock::now() + kShort).has_value()) << c.name;
  }
  // A frame that never comes ends at the deadline.
  PipePair quiet;
  EXPECT_FALSE(read_frame(*quiet.acceptor_end, kFrameLimit, Clock::now() + kShort).has_value());
}

TEST(SeedProofExchange, AStalledPeerFailsTheProofAtTheDeadline) {
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 5));
  a.subnets.push_back(subnet("ops", 10, 5));
  struct Case {
    const char* name;
    bool stalled_dialer;
    std::function<void(Script&, Transcripts&)> body;
    std::string dialer_stage;
  };
  const Case cases[] = {
      {"dialer silent after opening", true, [](Script&, Transcripts&) {}, ""},
      {"dialer silent after the offer", true, [](Script& s, Transcripts& t) {
         s.send(SubnetOffer{t.dialer_nonce, {"ops"}});
         (void)s.receive();
       }, ""},
      {"acceptor silent", false, [](Script& s, Transcripts&) { (void)s.receive(); }, "seed-proof-recv"},
      {"acceptor silent after the dialer's tags", false, [](Script& s, Transcripts& t) {
         (void)s.receive();
         s.send(SubnetOffer{t.acceptor_nonce, {"ops"}});
         (void)s.receive();
       }, "seed-proof-recv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script blocks until the routine under test has given up and released its end.
    auto stall = [&](Script& s, Transcripts& t) {
      c.body(s, t);
      s.deadline = Clock::now() + std::chrono::seconds(30);
      EXPECT_FALSE(s.receive().has_value());
      EXPECT_TRUE(s.peer_gone());
    };
    ProofOutcome got = c.stalled_dialer ? against_scripted_dialer(a, d, stall, Clock::now() + kShort)
                                        : against_scripted_acceptor(d, a, stall, Clock::now() + kShort);
    EXPECT_EQ(got, std::nullopt);
    if (!c.stalled_dialer) {
      EXPECT_EQ(d.stage.get(), c.dialer_stage);
    }
  }
}

// With no deadline of the caller's own, the acceptor still gives up on its own bound.
TEST(SeedProofExchange, TheAcceptorIsBoundedWithoutACallerDeadline) {
  Node d, a;
  a.subnets.push_back(subnet("ops", 10, 5));
  ProofOutcome got = against_scripted_dialer(a, d, [](Script& s, Transcripts&) {
    // Far past the bound: the acceptor must have let go before this passes.
    s.deadline = Clock::now() + kProofBound * 6;
    EXPECT_FALSE(s.receive().has_value());
    EXPECT_TRUE(s.peer_gone());
  });
  EXPECT_EQ(got, std::nullopt);
}


TEST(SeedProofCatchUp, TradesRosterRowsOfTheProvenSubnets) {
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 5));
  d.subnets.push_back(subnet("dev", 50, 2));
  a.subnets.push_back(subnet("ops", 10, 5));
  d.stores.roster = {{row("d1", "ops", 3), row("d2", "dev", 1)}, {{"t1", "ops", "1700000005"}}};
  a.stores.roster = {{row("a1", "ops", 4)}, {{"t2", "ops", "1700000006"}}};
  PairRun r = run_pair(d, a);
  ASSERT_EQ(r.dialer, Names{"ops"});
  ASSERT_EQ(r.acceptor, Names{"ops"});

  EXPECT_EQ(d.stores.offered_for, std::vector<Names>{Names{"ops"}});
  EXPECT_EQ(a.stores.offered_for, std::vector<Names>{Names{"ops"}});
  // The acceptor merges the dialer's rows, then answers from its roster as merged with
  // what the dialer did not show.
  ASSERT_EQ(a.stores.merged.size(), 1u);
  std::vector<std::string> a_merged;
  for (const auto& m : a.stores.merged[0].members) a_merged.push_back(m.pubkey_hex);
  EXPECT_EQ(a_merged, std::vector<std::string>{"d1"});
  ASSERT_EQ(a.stores.merged[0].tombstones.size(), 1u);
  EXPECT_EQ(a.stores.merged[0].tombstones[0].pubkey_hex, "t1");
  ASSERT_EQ(a.stores.merged[0].members[0].address, kAddr);

  ASSERT_EQ(d.stores.merged.size(), 1u);
  std::vector<std::string> d_merged;
  for (const auto& m : d.stores.merged[0].members) d_merged.push_back(m.pubkey_hex);
  EXPECT_EQ(d_merged, std::vector<std::string>{"a1"});
  ASSERT_EQ(d.stores.merged[0].tombstones.size(), 1u);
  EXPECT_EQ(d.stores.merged[0].tombstones[0].pubkey_hex, "t2");

  // Same epoch everywhere: each side hands over an empty list, then an empty list of
  // readmissions, of removals' epochs (neither tombstone says its own) and of lifted
  // removals.
  ASSERT_EQ(r.d2a.size(), 7u);
  ASSERT_EQ(r.a2d.size(), 7u);
  for (std::size_t i = 3; i < 7; ++i) {
    EXPECT_EQ(body(r.d2a[i]), Bytes(4, 0)) << i;
    EXPECT_EQ(body(r.a2d[i]), Bytes(4, 0)) << i;
  }
  EXPECT_TRUE(d.stores.adopted.empty());
  EXPECT_TRUE(a.stores.adopted.empty());
}

// A newcomer holds only the rows its join brought, the newest of the subnet. The member
// it dials answers with the rows it did not show, the newest of those first, rather than
// the newest rows again.
TEST(SeedProofCatchUp, AnAcceptorAnswersWithTheRowsTheDialerDidNotShow) {
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 5));
  a.subnets.push_back(subnet("ops", 10, 5));
  auto seen = [](int i) {
    auto r = row(std::string(40, 'k') + std::to_string(1000 + i), "ops", 1);
    r.last_seen = std::to_string(1700000000 + i);
    r.address = kAddr;
    return r;
  };
  for (int i = 0; i < 600; ++i) a.stores.roster.members.push_back(seen(i));
  for (int i = 350; i < 600; ++i) d.stores.roster.members.push_back(seen(i));
  ASSERT_LE(encode_roster(d.stores.roster).size(), kFrameLimit);  // the dialer shows all it holds
  PairRun r = run_pair(d, a);
  ASSERT_EQ(r.dialer, Names{"ops"});
  ASSERT_EQ(d.stores.merged.size(), 1u);
  std::set<int> got;
  for (const auto& m : d.stores.merged[0].members) got.insert(std::stoi(m.pubkey_hex.substr(40)) - 1000);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(*got.rbegin(), 350);        // nothing it showed
  EXPECT_TRUE(got.contains(349));       // the newest it lacked first
  EXPECT_GT(got.size(), 250u);          // a frame full of what it lacked
  EXPECT_FALSE(got.contains(0));        // the oldest wait for another member
}

TEST(SeedProofCatchUp, HandsTheNewSeedToAPeerOneRotationBehind) {
  const std::string s6 = crypto::hex::lower(seed_of(16));
  const std::string admin = crypto::hex::lower(seed_of(0xad));
  struct Case {
    const char* name;
    bool ahead_is_dialer;
    bool peer_known_admin;     // on the node ahead
    bool behind_holds_admin;   // the receiver's own guard
    std::vector<std::string> adopted;
  };
  const std::vector<Case> cases = {
      {"known admin, dialer ahead", true, true, true, {"seed ops " + s6 + " 6", "admin ops " + admin + " 6"}},
      {"known admin, acceptor ahead", false, true, true, {"seed ops " + s6 + " 6", "admin ops " + admin + " 6"}},
      {"peer not known to hold admin", true, false, true, {"seed ops " + s6 + " 6"}},
      {"receiver holds no admin seed", true, true, false, {"seed ops " + s6 + " 6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node ahead, behind;
    ahead.subnets.push_back(subnet("ops", 10, 6, true, 0xad));
    behind.subnets.push_back(subnet("ops", 10, 5, true, c.behind_holds_admin ? std::optional<std::uint8_t>(0x0a)
                                                                             : std::nullopt));
    ahead.stores.peer_is_admin = c.peer_known_admin;
    PairRun r = c.ahead_is_dialer ? run_pair(ahead, behind) : run_pair(behind, ahead);
    EXPECT_EQ(c.ahead_is_dialer ? r.dialer : r.acceptor, Names{});
    EXPECT_EQ(c.ahead_is_dialer ? r.acceptor : r.dialer, Names{"ops"});
    EXPECT_EQ(behind.stores.adopted, c.adopted);
    EXPECT_TRUE(ahead.stores.adopted.empty());
    // What crossed the wire: the admin seed only to a known admin.
    const auto& sent = c.ahead_is_dialer ? r.d2a : r.a2d;
    ASSERT_FALSE(sent.empty());
    ASSERT_GE(sent.size(), 3u);
    auto handover = decode_handover(body(sent.end()[-4]));  // the readmissions', removals' and lifted come last
    ASSERT_TRUE(handover.has_value());
    EXPECT_EQ(handover->size(), c.peer_known_admin ? 2u : 1u);
  }
}

// A rotation that shut a node out: the member still one rotation behind must hold the
// tombstone by the time it holds the new seed, or it could hand that seed to the node.
TEST(SeedProofCatchUp, APeerOneRotationBehindTakesTheTombstonesWithTheNewSeed) {
  for (bool ahead_dials : {true, false}) {
    SCOPED_TRACE(ahead_dials ? "dialer ahead" : "acceptor ahead");
    Node ahead, behind;
    ahead.subnets.push_back(subnet("ops", 10, 6));
    behind.subnets.push_back(subnet("ops", 10, 5));
    ahead.stores.roster = {{row("ahead", "ops", 2)}, {{"revoked", "ops", "1700000009"}}};
    std::vector<std::string> tombstones_at_adoption;
    behind.stores.on_adopt = [&] {
      for (const auto& t : behind.stores.roster.tombstones) tombstones_at_adoption.push_back(t.pubkey_hex);
    };
    PairRun r = ahead_dials ? run_pair(ahead, behind) : run_pair(behind, ahead);
    EXPECT_EQ(ahead_dials ? r.acceptor : r.dialer, Names{"ops"});
    ASSERT_EQ(behind.stores.adopted.size(), 1u);
    EXPECT_EQ(tombstones_at_adoption, std::vector<std::string>{"revoked"});
  }
}

TEST(SeedProofCatchUp, OnlyOneSideWithAContextLeavesBothResults) {
  for (bool dialer_has : {true, false}) {
    SCOPED_TRACE(dialer_has ? "dialer has it" : "acceptor has it");
    Node d, a;
    d.subnets.push_back(subnet("ops", 10, 5));
    a.subnets.push_back(subnet("ops", 10, 5));
    d.with_context = dialer_has;
    a.with_context = !dialer_has;
    d.stores.roster.members.push_back(row("d1", "ops", 1));
    a.stores.roster.members.push_back(row("a1", "ops", 1));
    PairRun r = run_pair(d, a, Clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(r.dialer, Names{"ops"});
    EXPECT_EQ(r.acceptor, Names{"ops"});
    Node& with = dialer_has ? d : a;
    EXPECT_TRUE(with.stores.merged.empty());
    EXPECT_TRUE(with.stores.adopted.empty());
    // The side without a context sent nothing after its tags.
    EXPECT_EQ((dialer_has ? r.a2d : r.d2a).size(), 2u);
  }
}

// A member that proved one subnet cannot speak for another: its rows there are not
// merged and its seeds there are not adopted.
TEST(SeedProofCatchUp, IgnoresWhatAPeerSendsForSubnetsItDidNotProve) {
  Node a, d;
  a.subnets.push_back(subnet("ops", 10, 5, false));
  a.subnets.push_back(subnet("dev", 50, 5, false, 0x0a));
  a.subnets.push_back(subnet("admin", 70, 5, false));
  const SubnetSeed ops = subnet("ops", 10, 5, false);
  const SubnetSeed adm = subnet("admin", 70, 5, false);
  auto seed = [](std::uint8_t b) { return Bytes(20, b); };
  ProofOutcome got = against_scripted_dialer(a, d, [&](Script& s, Transcripts& t) {
    s.send(SubnetOffer{t.dialer_nonce, {"ops", "admin"}});
    t.acceptor_nonce = s.receive_as<SubnetOffer>().nonce;
    s.send(honest_set(t, adm, Role::Dialer));
    s.send(honest_set(t, ops, Role::Dialer));
    (void)s.receive_as<ProofSet>();
    (void)s.receive_as<ProofSet>();
    RosterPayload rows{{row("x", "ops", 1), row("y", "dev", 1)}, {{"a-node", "dev", "1"}, {"b-node", "ops", "2"}}};
    s.send(encode_roster(rows));
    (void)s.receive();
    SeedHandover h;
    h.push_back({"dev", seed(1), 9});
    h.push_back({"admin:dev", seed(2), 9});
    h.push_back({"admin:ops", seed(3), 9});  // proven, but this node holds no admin seed of ops
    h.push_back({"admin", seed(4), 9});      // a subnet named admin, which was proven
    h.push_back({"ops", seed(5), 9});
    s.send(encode_handover(h));
    (void)s.receive();
  });
  EXPECT_EQ(got, (Names{"admin", "ops"}));
  ASSERT_EQ(a.stores.merged.size(), 1u);
  ASSERT_EQ(a.stores.merged[0].members.size(), 1u);
  EXPECT_EQ(a.stores.merged[0].members[0].pubkey_hex, "x");
  ASSERT_EQ(a.stores.merged[0].tombstones.size(), 1u);
  EXPECT_EQ(a.stores.merged[0].tombstones[0].pubkey_hex, "b-node");
  EXPECT_EQ(a.stores.adopted, (std::vector<std::string>{"seed admin " + crypto::hex::lower(seed(4)) + " 9",
                                                        "seed ops " + crypto::hex::lower(seed(5)) + " 9"}));
}

TEST(SeedProofCatchUp, ABrokenPayloadIsDroppedAndTheProofStands) {
  Node a, d;
  a.subnets.push_back(subnet("ops", 10, 5, false));
  const SubnetSeed ops = subnet("ops", 10, 5, false);
  struct Case {
    const char* name;
    Bytes roster, handover;
  };
  Bytes bad_addr;
  {
    RosterPayload p{{row("x", "ops", 1)}, {}};
    p.members[0].address = proto::json::JsonValue();
    bad_addr = encode_roster(p);
    // "null" becomes "nulx"
    auto at = std::search(bad_addr.begin(), bad_addr.end(), std::begin("null"), std::end("null") - 1);
    at[3] = 'x';
  }
  const Case cases[] = {
      {"address that is not JSON", bad_addr, Bytes(3, 0)},
      {"trailing bytes", [] {
         Bytes b(8, 0);
         b.push_back(1);
         return b;
       }(), [] {
         Bytes b(4, 0);
         b.push_back(1);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.stores = {};
    ProofOutcome got = against_scripted_dialer(a, d, [&](Script& s, Transcripts& t) {
      s.send(SubnetOffer{t.dialer_nonce, {"ops"}});
      t.acceptor_nonce = s.receive_as<SubnetOffer>().nonce;
      s.send(honest_set(t, ops, Role::Dialer));
      (void)s.receive_as<ProofSet>();
      s.send(c.roster);
      (void)s.receive();
      s.send(c.handover);
      (void)s.receive();
    });
    EXPECT_EQ(got, Names{"ops"});
    EXPECT_TRUE(a.stores.merged.empty());
    EXPECT_TRUE(a.stores.adopted.empty());
    // The acceptor still offered its own rows.
    EXPECT_EQ(a.stores.offered_for.size(), 1u);
  }
}

// The roster frame decoded exactly as a peer of the earlier builds decodes it: members,
// tombstones, and then the end of the input; anything else refuses the frame whole.
// A peer of an earlier build in `role`: the offer and the proof, as every build makes them.
void prove_as_older(Script& s, Transcripts& t, Role role, const SubnetSeed& ops) {
  if (role == Role::Dialer) {
    s.send(SubnetOffer{t.dialer_nonce, {"ops"}});
    t.acceptor_nonce = s.receive_as<SubnetOffer>().nonce;
    s.send(honest_set(t, ops, Role::Dialer));
    (void)s.receive_as<ProofSet>();
    return;
  }
  t.dialer_nonce = s.receive_as<SubnetOffer>().nonce;
  t.acceptor_nonce.fill(0x42);
  s.send(SubnetOffer{t.acceptor_nonce, {"ops"}});
  (void)s.receive_as<ProofSet>();
  s.send(honest_set(t, ops, Role::Acceptor));
}

// One frame each way after the proof: the dialer sends first, the acceptor answers.
std::optional<Bytes> trade(Script& s, Role role, const Bytes& mine) {
  if (role == Role::Dialer) s.send(mine);
  auto theirs = read_frame(*s.end, kFrameLimit, s.deadline);
  if (role == Role::Acceptor) s.send(mine);
  return theirs;
}

std::optional<RosterPayload> strict_older_decode(const Bytes& frame) {
  std::size_t at = 0;
  auto u32 = [&]() -> std::optional<std::uint32_t> {
    if (frame.size() - at < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | frame[at++];
    return v;
  };
  auto text = [&]() -> std::optional<std::string> {
    auto n = u32();
    if (!n || frame.size() - at < *n) return std::nullopt;
    std::string t(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(at + *n));
    at += *n;
    return t;
  };
  RosterPayload out;
  auto members = u32();
  if (!members) return std::nullopt;
  for (std::uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry e;
    for (auto* f : {&e.pubkey_hex, &e.subnet, &e.label, &e.machine_id}) {
      auto t = text();
      if (!t) return std::nullopt;
      *f = *t;
    }
    auto addr = text();
    if (!addr) return std::nullopt;
    if (!addr->empty()) {
      auto v = proto::json::parse_value(*addr);
      if (!v) return std::nullopt;
      e.address = *v;
    }
    auto seen = text();
    if (!seen || frame.size() - at < 8) return std::nullopt;
    e.last_seen = *seen;
    for (int k = 0; k < 8; ++k) e.lease_epoch = e.lease_epoch << 8 | frame[at++];
    out.members.push_back(std::move(e));
  }
  auto stones = u32();
  if (!stones) return std::nullopt;
  for (std::uint32_t i = 0; i < *stones; ++i) {
    store::Tombstone t;
    for (auto* f : {&t.pubkey_hex, &t.subnet, &t.stamp}) {
      auto v = text();
      if (!v) return std::nullopt;
      *f = *v;
    }
    out.tombstones.push_back(std::move(t));
  }
  if (at != frame.size()) return std::nullopt;
  return out;
}

// Both hold a readmission. Against a peer that speaks the exchange as the earlier builds
// did (no readmissions' frame, the roster frame read strictly), the roster frame this
// node sends still decodes there and the rows in both directions are merged; between two
// nodes of this build, each readmission crosses in the frame after the seeds.
TEST(SeedProofCatchUp, APeerOfAnEarlierBuildStillReadsEveryRosterFrameAfterAReadmission) {
  const store::Readmission back_d{"bb", "ops", "1700000100", std::string(64, 'c'), 6, std::string(128, 'e')};
  const store::Readmission back_a{"cc", "ops", "1700000200", std::string(64, 'd'), 6, std::string(128, 'f')};
  const SubnetSeed ops = subnet("ops", 10, 5, false);
  auto holding = [&](Node& n, const store::Readmission& a, const char* own) {
    n.subnets.push_back(subnet("ops", 10, 5, false));
    n.stores.roster = {{row(own, "ops", 1)}, {{"t1", "ops", "1700000005"}}, {a}};
  };
  const RosterPayload older_rows{{row("old", "ops", 2)}, {{"t2", "ops", "1700000006"}}};

  for (bool new_dials : {true, false}) {
    SCOPED_TRACE(new_dials ? "this build dials" : "this build accepts");
    Node n, older;
    holding(n, back_d, "n1");
    std::optional<RosterPayload> seen_there;
    std::size_t frames_after_seeds = 99;
    auto older_side = [&](Script& s, Transcripts& t, Role role) {
      prove_as_older(s, t, role, ops);
      if (role == Role::Dialer) {
        s.send(encode_roster(older_rows));
        auto frame = read_frame(*s.end, kFrameLimit, s.deadline);
        if (frame) seen_there = strict_older_decode(*frame);
        s.send(encode_handover({}));
        (void)read_frame(*s.end, kFrameLimit, s.deadline);
        s.end->finish();
        // This build sends nothing more to a dialer that sent no readmissions' frame.
        frames_after_seeds = 0;
        while (read_frame(*s.end, kFrameLimit, s.deadline)) ++frames_after_seeds;
      } else {
        auto frame = read_frame(*s.end, kFrameLimit, s.deadline);
        if (frame) seen_there = strict_older_decode(*frame);
        s.send(encode_roster(older_rows));
        (void)read_frame(*s.end, kFrameLimit, s.deadline);
        s.send(encode_handover({}));
        s.end->finish();
      }
    };
    ProofOutcome got =
        new_dials ? against_scripted_acceptor(n, older, [&](Script& s, Transcripts& t) { older_side(s, t, Role::Acceptor); })
                  : against_scripted_dialer(n, older, [&](Script& s, Transcripts& t) { older_side(s, t, Role::Dialer); });
    EXPECT_EQ(got, Names{"ops"});
    ASSERT_TRUE(seen_there.has_value()) << "the earlier build refused the roster frame";
    ASSERT_EQ(seen_there->members.size(), 1u);
    EXPECT_EQ(seen_there->members[0].pubkey_hex, "n1");
    EXPECT_EQ(seen_there->tombstones, (std::vector<store::Tombstone>{{"t1", "ops", "1700000005"}}));
    ASSERT_EQ(n.stores.merged.size(), 1u);
    EXPECT_EQ(n.stores.merged[0].members, older_rows.members);
    EXPECT_EQ(n.stores.merged[0].tombstones, older_rows.tombstones);
    if (!new_dials) {
      EXPECT_EQ(frames_after_seeds, 0u);
    }
  }

  // Two nodes of this build: the roster frames still end after the tombstones, and each
  // side's readmission reaches the other after the seeds.
  Node d, a;
  holding(d, back_d, "d1");
  holding(a, back_a, "a1");
  PairRun r = run_pair(d, a);
  ASSERT_EQ(r.dialer, Names{"ops"});
  ASSERT_EQ(r.d2a.size(), 7u);
  ASSERT_EQ(r.a2d.size(), 7u);
  EXPECT_TRUE(strict_older_decode(body(r.d2a[2])).has_value());
  EXPECT_TRUE(strict_older_decode(body(r.a2d[2])).has_value());
  ASSERT_EQ(a.stores.merged.size(), 2u);
  EXPECT_EQ(a.stores.merged[1].readmissions, std::vector<store::Readmission>{back_d});
  ASSERT_EQ(d.stores.merged.size(), 2u);
  EXPECT_EQ(d.stores.merged[1].readmissions, std::vector<store::Readmission>{back_a});
}

// The epoch each removal was made under crosses after the readmissions, in a frame of
// its own: the roster frame still carries the tombstones as the earlier builds read
// them. A peer of the build before, which ends after the readmissions' frame, is sent
// nothing it would not read, and the exchange ends as before.
TEST(SeedProofCatchUp, TheRemovalsEpochsCrossAfterTheReadmissions) {
  const store::Tombstone made{"t1", "ops", "1700000005", 3};
  const store::Tombstone unknown{"t2", "ops", "1700000006"};
  {
    Node d, a;
    d.subnets.push_back(subnet("ops", 10, 5));
    a.subnets.push_back(subnet("ops", 10, 5));
    d.stores.roster = {{row("d1", "ops", 1)}, {made, unknown}};
    a.stores.roster = {{row("a1", "ops", 1)}, {}};
    PairRun r = run_pair(d, a);
    ASSERT_EQ(r.dialer, Names{"ops"});
    ASSERT_EQ(r.d2a.size(), 7u);
    auto roster = strict_older_decode(body(r.d2a[2]));
    ASSERT_TRUE(roster.has_value());
    EXPECT_EQ(roster->tombstones, (std::vector<store::Tombstone>{{"t1", "ops", "1700000005"}, unknown}));
    EXPECT_EQ(decode_removals(body(r.d2a[5])), std::vector<store::Tombstone>{made});
    ASSERT_EQ(a.stores.merged.size(), 2u);
    EXPECT_EQ(a.stores.merged[1].tombstones, std::vector<store::Tombstone>{made});
  }
  // The builds before: one answers the readmissions and finishes, the next answers the
  // removals' epochs too and finishes.
  for (bool knows_removals : {false, true})
    for (bool new_dials : {true, false}) {
      SCOPED_TRACE(std::string(new_dials ? "this build dials" : "this build accepts") +
                   (knows_removals ? ", the build before" : ", the one before that"));
      Node n, older;
      n.subnets.push_back(subnet("ops", 10, 5));
      n.stores.roster = {{row("n1", "ops", 1)}, {made}};
      const SubnetSeed ops = subnet("ops", 10, 5);
      std::size_t more = 99;
      auto older_side = [&](Script& s, Transcripts& t, Role role) {
        prove_as_older(s, t, role, ops);
        std::vector<Bytes> frames{encode_roster({}), encode_handover({}), encode_readmissions({}, kFrameLimit)};
        if (knows_removals) frames.push_back(encode_removals({}, kFrameLimit));
        for (const auto& mine : frames) (void)trade(s, role, mine);
        s.end->finish();
        more = 0;
        while (read_frame(*s.end, kFrameLimit, s.deadline)) ++more;
      };
      ProofOutcome got =
          new_dials ? against_scripted_acceptor(n, older, [&](Script& s, Transcripts& t) { older_side(s, t, Role::Acceptor); })
                    : against_scripted_dialer(n, older, [&](Script& s, Transcripts& t) { older_side(s, t, Role::Dialer); });
      EXPECT_EQ(got, Names{"ops"});
      // A dialer of this build sends the next frame, unread; an acceptor answers none.
      EXPECT_EQ(more, new_dials ? 1u : 0u);
    }
}

// The removal a readmission lifted crosses after the removals' epochs, in a frame of its
// own, in the removals' form: a member that heard of the removal without its epoch hears
// it there, though the readmission's own frame stays as the builds before read it.
TEST(SeedProofCatchUp, TheRemovalsTheReadmissionsLiftedCrossLast) {
  store::Readmission back{"b1", "ops", "1700000009", std::string(64, 'c'), 4, "ab"};
  back.lifted_stamp = "1700000005";
  back.lifted_epoch = 3;
  store::Readmission unnamed{"b2", "ops", "1700000009", std::string(64, 'c'), 4, "ab"};
  Node d, a;
  d.subnets.push_back(subnet("ops", 10, 5));
  a.subnets.push_back(subnet("ops", 10, 5));
  d.stores.roster = {{row("d1", "ops", 1)}, {}, {back, unnamed}};
  a.stores.roster = {{row("a1", "ops", 1)}, {}};
  PairRun r = run_pair(d, a);
  ASSERT_EQ(r.dialer, Names{"ops"});
  ASSERT_EQ(r.d2a.size(), 7u);
  auto plain = back;
  plain.lifted_stamp.clear();
  plain.lifted_epoch = 0;
  EXPECT_EQ(decode_readmissions(body(r.d2a[4])), (std::vector<store::Readmission>{plain, unnamed}));
  const std::vector<store::Tombstone> lifted{{"b1", "ops", "1700000005", 3}};
  EXPECT_EQ(decode_removals(body(r.d2a[6])), lifted);
  ASSERT_FALSE(a.stores.merged.empty());
  EXPECT_EQ(a.stores.merged.back().lifted, lifted);
  EXPECT_TRUE(a.stores.merged.back().readmissions.empty());
}

// A member's roster as the daemon keeps it: each removal a peer passes on is taken by the
// roster's own rules against the seed epoch held here as it comes, and a seed handed over
// is held from then on.
struct Keeper {
  store::RosterStore roster;
  std::uint64_t held = 0;

  ProofContext context() {
    ProofContext c;
    c.roster_offer = [this](const Names& subnets, const proto::json::JsonValue&) {
      RosterPayload out;
      for (const auto& t : roster.tombstones)
        if (subnets.contains(t.subnet)) out.tombstones.push_back(t);
      return out;
    };
    c.roster_merge = [this](std::string_view, const RosterPayload& p) {
      for (auto t : p.tombstones) {
        store::removal::date_arrival(t, held);
        (void)roster.take_tombstone(t);
      }
    };
    c.adopt_rotated_seed = [this](std::string_view, std::span<const std::uint8_t>, std::uint64_t epoch) {
      held = std::max(held, epoch);
      return true;
    };
    return c;
  }
};

// A member that learned the seed epoch a removal was made under passes it on in the
// catch-up to a peer that holds the removal with another (dated by its arrival, or lower,
// as the earlier build dated a word past the seed it held), from either side of the
// connection, also where the word is past the seed both hold; and the peer's answer
// does not lower it on the member's side.
TEST(SeedProofCatchUp, AMemberPassesOnTheEpochARemovalWasMadeUnder) {
  const store::Tombstone made{"t1", "ops", "1700000005", 6};
  struct Case {
    const char* what;
    std::uint64_t learner_at, peer_at;  // the seed epochs held
    store::Tombstone peer_holds;
  };
  const Case cases[] = {
      {"the peer dated it by its arrival", 6, 6, {"t1", "ops", "1700000005", 0, 6}},
      {"the peer holds a lower epoch", 6, 6, {"t1", "ops", "1700000005", 5}},
      {"the peer one seed behind, lower", 6, 5, {"t1", "ops", "1700000005", 5}},
      {"both a seed behind the maker", 5, 5, {"t1", "ops", "1700000005", 0, 5}},
      {"both a seed behind the maker, the peer lower", 5, 5, {"t1", "ops", "1700000005", 5}},
  };
  for (const auto& c : cases) {
    for (bool learner_dials : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (learner_dials ? ", the member dials" : ", the peer dials"));
      Node learner, peer;
      learner.subnets.push_back(subnet("ops", 10, c.learner_at));
      peer.subnets.push_back(subnet("ops", 10, c.peer_at));
      Keeper knows{{{}, {made}}, c.learner_at}, other{{{}, {c.peer_holds}}, c.peer_at};
      PairRun r = learner_dials ? run_pair(learner, peer, knows.context(), other.context())
                                : run_pair(peer, learner, other.context(), knows.context());
      ASSERT_EQ(learner_dials ? r.acceptor : r.dialer, Names{"ops"}) << "the peer proves the subnet";
      EXPECT_EQ(other.roster.tombstones, std::vector<store::Tombstone>{made});
      EXPECT_EQ(knows.roster.tombstones, std::vector<store::Tombstone>{made});
      EXPECT_EQ(other.held, c.learner_at);
    }
  }
}

}  // namespace
}  // namespace qel::net::seedproofx

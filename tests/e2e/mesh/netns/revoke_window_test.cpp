// A revocation holds on every member, whenever it joined, and a readmission reaches
// every member: four machines in network namespaces, A revoking B. D joins inside a
// plain revoke's window and refuses B's pairing under the seed B was revoked under, as A
// and C do, also when D is the only member B reaches; a second revoke of B, rotating the
// seeds, reaches every member as a newer removal. And D, which first hears of B's
// removal from C (down while B paired again), takes the readmission A made once it meets
// A, and reaches B. And a member still on the old seed when a revoke made just after a
// rotation reaches it keeps the epoch the revoke was made under.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "platform/clock.hpp"
#include "proto/totp.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace revoke_window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;

class RevokeWindowNetns : public qel::e2e::RevokedNetns {
 protected:
  int machines() const override { return 4; }

  std::optional<qel::store::Tombstone> stone_of_b(const Node& n) { return stone_of(n, b_); }
  // Whether `n` holds a tombstone of B stamped after `than`.
  bool stone_of_b_after(const Node& n, const qel::store::Tombstone& than) {
    auto t = stone_of_b(n);
    return t && std::stoull(t->stamp) > std::stoull(than.stamp);
  }


  // B joins lab with the current code of `seed`, until a member answers it: let in, or
  // refused as revoked (a search that found nobody, or a code that turned, is tried again).
  Ran b_joins_under(const qel::store::Seed& seed) {
    Ran joined;
    (void)eventually([&] {
      const auto code = qel::proto::totp::current_code(seed, qel::platform::clock::now_ms() / 1000);
      joined = run(b_, {"subnet", "join", "lab", "--code", code}, std::nullopt, 180s);
      return joined.code == 0 || has(joined.err, "pairing refused");
    }, 300s, 1s);
    return joined;
  }

  // B, told, leaves lab and pairs again with a code of `held`, the seed it held, reaching
  // only `answerer` (B's namespace drops what the others send): refused, naming the
  // revocation under that seed's epoch, and no member lets B back in.
  void b_is_refused_by(const Node& answerer, const qel::store::SubnetRecord& held) {
    ASSERT_NO_FATAL_FAILURE(b_leaves_revoked());
    std::vector<std::size_t> others;
    const auto every = all();
    for (std::size_t i = 0; i < every.size(); ++i)
      if (every[i] != &b_ && every[i] != &answerer) others.push_back(i);
    ASSERT_EQ(ns_.drop_frames_from(1, others), "") << said_all();
    const auto joined = b_joins_under(*held.seed());
    EXPECT_NE(joined.code, 0) << said_all();
    EXPECT_TRUE(has(joined.err, "JOIN_FAIL:lab: pairing refused: the member that answered holds this node revoked "
                                "from subnet 'lab' under seed epoch " + std::to_string(held.epoch)))
        << joined.out << joined.err << said_all();
    // The answerer notes it once the refusal has gone out.
    EXPECT_TRUE(eventually([&] { return has(answerer.log(), "PAIRING_ATTEMPT_FAIL: pairing refused"); }, 30s, 100ms))
        << said_all();
    for (const auto* n : {&a_, &c_, &d_}) EXPECT_FALSE(has(n->log(), "READMITTED: " + b_.id)) << n->name << said_all();
    EXPECT_FALSE(lab_on(b_)) << said_all();
    ASSERT_EQ(ns_.drop_frames_from(1, {}), "") << said_all();
  }


  // `echo x | qel send beta@B` on `from`, until it is sent (within the bound).
  Ran sends_to_beta(const Node& from) {
    Ran sent;
    (void)eventually([&] {
      sent = run(from, {"send", beta_at()}, "x\n");
      return sent.code == 0 && has(sent.out + sent.err, "SENT(WAN):");
    }, 120s, 1s);
    return sent;
  }
};

// A, B and C are members of lab; A revokes B with no rotation, and D joins inside the
// revoke's window. B, told, leaves lab and pairs again with a code of the seed it held,
// reaching only D (B's namespace drops what A and C send): D refuses it, naming the
// revocation, as A and C would, and lets nobody back in. Then A revokes B once more,
// rotating the seeds: A, C and D each hold the newer removal, and B holds no newer seed.
TEST_F(RevokeWindowNetns, AMemberThatJoinedInTheWindowRefusesTheRevokedNodeAndTakesTheRevokeAgain) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_) && stone_of_b(c_).has_value(); }, 60s, 100ms))
      << said_all();
  const auto first = stone_of_b(a_);
  const auto held = lab_on(b_);
  ASSERT_TRUE(first && held && held->seed()) << said_all();

  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &c_, &d_}, 3));
  ASSERT_TRUE(eventually([&] { return stone_of_b(d_).has_value(); }, 60s, 100ms)) << said_all();

  ASSERT_NO_FATAL_FAILURE(b_is_refused_by(d_, *held));
  for (const auto* n : {&a_, &c_, &d_}) EXPECT_TRUE(stone_of_b(*n)) << n->name << said_all();

  ASSERT_NO_FATAL_FAILURE(revoke_b_again_rotating());
  const auto rotated = lab_on(a_);
  ASSERT_TRUE(rotated && rotated->epoch > held->epoch) << said_all();
  EXPECT_TRUE(stone_of_b_after(a_, *first)) << said_all();
  for (const auto* n : {&c_, &d_}) {
    auto newer = [&] {
      auto lab = lab_on(*n);
      return stone_of_b_after(*n, *first) && lab && lab->epoch == rotated->epoch;
    };
    EXPECT_TRUE(eventually(newer, 120s, 500ms)) << n->name << said_all();
  }
  const auto on_b = lab_on(b_);
  EXPECT_TRUE(!on_b || on_b->epoch == held->epoch)
      << "B holds epoch " << (on_b ? std::to_string(on_b->epoch) : "none") << said_all();
}

// A revokes B rotating the seeds at once; C takes the removal and the new seed and is
// then down while B pairs again with A's new code, so it never hears of the
// readmission. With A down, D joins through B, and first hears of B's removal from C
// once C is back. When A is back too, D takes A's readmission, made under a newer seed
// than the removal and after it: B leaves D's roster of removals, and D's send reaches
// beta on B as A's does.
TEST_F(RevokeWindowNetns, AMemberThatFirstHearsOfTheRemovalFromALaggingOneTakesTheReadmission) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said_all();
  const auto before = lab_on(a_);
  ASSERT_TRUE(before) << said_all();
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned, true));
  const auto rotated = lab_on(a_);
  ASSERT_TRUE(rotated && rotated->epoch > before->epoch) << said_all();
  ASSERT_TRUE(eventually([&] {
    auto lab = lab_on(c_);
    return tombstoned_itself(b_) && stone_of_b(c_) && lab && lab->epoch == rotated->epoch;
  }, 90s, 250ms)) << said_all();
  ASSERT_NO_FATAL_FAILURE(stop(c_));

  ASSERT_NO_FATAL_FAILURE(b_leaves_revoked());
  ASSERT_EQ(join_by_code(b_, a_).code, 0) << said_all();
  ASSERT_TRUE(eventually([&] {
    return has(a_.log(), "READMITTED: " + b_.id + " is back in subnet 'lab', let in here by pairing under seed epoch " +
                             std::to_string(rotated->epoch));
  }, 60s, 250ms)) << said_all();
  ASSERT_NO_FATAL_FAILURE(stop(a_));

  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, b_, {}, 0));
  // B holds no removal of itself to hand D: D's first word of it is C's.
  ASSERT_FALSE(stone_of_b(d_)) << said_all();
  ASSERT_NO_FATAL_FAILURE(start(c_));
  ASSERT_TRUE(eventually([&] { return stone_of_b(d_).has_value(); }, 120s, 250ms)) << said_all();
  ASSERT_NO_FATAL_FAILURE(start(a_));

  EXPECT_TRUE(eventually([&] { return !stone_of_b(d_); }, 150s, 500ms)) << said_all();
  EXPECT_TRUE(has(d_.log(), "READMITTED: " + b_.id + " is back in subnet 'lab', let in by " + a_.id)) << said_all();
  EXPECT_FALSE(has(d_.log(), "READMISSION_REFUSED: " + b_.id)) << said_all();
  const auto from_a = sends_to_beta(a_);
  EXPECT_TRUE(has(from_a.out + from_a.err, "SENT(WAN):")) << said_all();
  const auto from_d = sends_to_beta(d_);
  EXPECT_TRUE(has(from_d.out + from_d.err, "SENT(WAN):")) << from_d.out << from_d.err << said_all();
}

// A revokes D rotating the seeds, then at once B with no rotation, while C cannot take
// the new seed (the lock of its subnet store cannot be opened, so every seed handed to it
// is dropped): C hears of B's removal, made under the new epoch, while it still holds the
// old one. Then C takes the new seed, once its daemon starts again. B, told, leaves lab
// and pairs again with a code of the seed it holds, the current one, reaching only C: C
// refuses it, naming the revocation under that epoch, and no member lets B back in.
TEST_F(RevokeWindowNetns, AMemberBehindTheRotationRefusesANodeRevokedJustAfterIt) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &b_, &c_, &d_}, 4));
  const auto before = lab_on(a_);
  ASSERT_TRUE(before) << said_all();
  const auto lock = identity(c_) / "subnet.json.lock";
  fs::remove(lock);
  ASSERT_TRUE(fs::create_directory(lock)) << lock;

  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke(d_, &typed, &returned, true));
  const auto rotated = lab_on(a_);
  ASSERT_TRUE(rotated && rotated->epoch > before->epoch) << said_all();
  auto on_epoch = [&](const Node& n, std::uint64_t epoch) {
    auto lab = lab_on(n);
    return lab && lab->epoch == epoch;
  };
  ASSERT_TRUE(eventually([&] { return on_epoch(b_, rotated->epoch) && stone_of(c_, d_); }, 90s, 250ms))
      << said_all();
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
  const auto held = lab_on(b_);
  ASSERT_TRUE(held && held->seed() && held->epoch == rotated->epoch) << said_all();
  // The word that came with the removal's epoch, not only the one that came without.
  ASSERT_TRUE(eventually([&] {
    auto t = stone_of_b(c_);
    return t && t->epoch != 0;
  }, 90s, 100ms)) << said_all();
  ASSERT_TRUE(on_epoch(c_, before->epoch)) << said_all();

  // Let go, and started again so that it proves itself afresh whenever A's retries ended.
  ASSERT_TRUE(fs::remove(lock)) << lock;
  ASSERT_NO_FATAL_FAILURE(stop(c_));
  ASSERT_NO_FATAL_FAILURE(start(c_));
  ASSERT_TRUE(eventually([&] { return on_epoch(c_, rotated->epoch); }, 150s, 250ms)) << said_all();
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();
  ASSERT_NO_FATAL_FAILURE(b_is_refused_by(c_, *held));
}

}  // namespace revoke_window_test

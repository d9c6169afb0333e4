// A member that heard of a removal without the seed epoch it was made under lets the
// removed node in by no seed: four machines in network namespaces. A rotates lab's seeds
// at once (revoking a stand-in member), then revokes B with no rotation, under the new
// seed. D is kept from A by a firewall rule and first hears of B's removal from C, which
// holds it as a member of an earlier build does, without its epoch, and is kept from A
// too: D takes it through the roster frame while still on the old seed, then the new
// seed, the one B holds and the removal was made under. B, told, leaves and joins with
// its own code, reaching only D, again and again from its revoke until A closes the
// window: D refuses each, and no member lets B back in. And once the seeds have rotated
// past the removal, B let in again by A reaches every member, D too.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "platform/clock.hpp"
#include "proto/identity.hpp"
#include "proto/totp.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace revoke_unheard_epoch_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;

class RevokeUnheardEpochNetns : public qel::e2e::RevokedNetns {
 protected:
  int machines() const override { return 4; }
  static constexpr std::size_t kA = 0, kB = 1, kC = 2, kD = 3;

  bool on_epoch(const Node& n, std::uint64_t epoch) {
    auto lab = lab_on(n);
    return lab && lab->epoch == epoch;
  }
  // The machine drops what `from` sends it from now on. The new rule stands in a table
  // of its own while the old one is remade, so no frame of a machine both drop gets in
  // between them (a member that comes through in that moment would tell the epoch).
  void cut(std::size_t machine, const std::vector<std::size_t>& from) {
    const auto nft = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"netns", "exec", ns_.names[machine], qel::test::tool("nft")});
      return qel::e2e::ip(std::move(args));
    };
    const std::string hold = "qel_test_cut_hold";
    std::string macs;
    for (auto j : from) macs += (macs.empty() ? "" : ", ") + ns_.hw_address(j);
    if (!from.empty()) {
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"add", "table", "inet", hold},
               {"add", "chain", "inet", hold, "in", "{ type filter hook input priority -20 ; policy accept ; }"},
               {"add", "rule", "inet", hold, "in", "ether", "saddr", "{ " + macs + " }", "drop"}}) {
        auto r = nft(step);
        ASSERT_EQ(r.code, 0) << r.err << r.trouble;
      }
    }
    ASSERT_EQ(ns_.drop_frames_from(machine, from), "") << said_all();
    if (!from.empty()) (void)nft({"delete", "table", "inet", hold});
  }

  // A member row in A's roster for a machine that never runs, for A to revoke with a
  // rotation of the seeds.
  Node stand_in() {
    Node y{"y"};
    y.id = qel::proto::identity::to_hex(qel::proto::identity::generate_keypair().public_key());
    const auto saved = qel::store::roster::modify_at(identity(a_) / "roster.json", [&](qel::store::RosterStore& r) {
      r.members.push_back({y.id, "lab", "lab-y", std::string(32, 'e'), std::nullopt,
                           std::to_string(qel::platform::clock::now_secs()), 1});
      return true;
    });
    EXPECT_TRUE(saved) << saved.error();
    return y;
  }

  // Up to the point where D holds B's removal without its epoch, heard through C's
  // roster frame while on the old seed, and holds the seed the removal was made under:
  // that seed's record, as B holds it, in `held`.
  void d_holds_the_removal_without_its_epoch(qel::store::SubnetRecord* held) {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
    ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &b_, &c_, &d_}, 4));
    const auto before = lab_on(a_);
    ASSERT_TRUE(before) << said_all();
    ASSERT_NO_FATAL_FAILURE(cut(kD, {kA, kB, kC}));

    const Node y = stand_in();
    Clock::time_point typed{}, returned{};
    ASSERT_NO_FATAL_FAILURE(revoke(y, &typed, &returned, true));
    const auto rotated = lab_on(a_);
    ASSERT_TRUE(rotated && rotated->epoch == before->epoch + 1) << said_all();
    ASSERT_TRUE(eventually([&] { return on_epoch(b_, rotated->epoch) && on_epoch(c_, rotated->epoch); }, 120s, 250ms))
        << said_all();
    ASSERT_NO_FATAL_FAILURE(stop(c_));
    ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned));
    ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 60s, 100ms)) << said_all();
    const auto made = stone_of(a_, b_);
    ASSERT_TRUE(made && made->epoch == rotated->epoch) << said_all();
    ASSERT_TRUE(on_epoch(d_, before->epoch)) << said_all();

    // C holds the removal as a member that was told it without its epoch holds it, and
    // hears nothing from A, nor from B, which holds its own removal with the epoch. It is
    // written over whatever C heard of it while its daemon went, once that is gone.
    ASSERT_TRUE(eventually([&] { return has(run(c_, {"node", "status"}).out, "daemon: not running"); }, 60s, 250ms))
        << said_all();
    const auto saved = qel::store::roster::modify_at(identity(c_) / "roster.json", [&](qel::store::RosterStore& r) {
      std::erase_if(r.tombstones, [&](const qel::store::Tombstone& t) { return t.pubkey_hex == b_.id; });
      qel::store::Tombstone t{b_.id, "lab", made->stamp};
      qel::store::removal::date_arrival(t, rotated->epoch);
      return r.take_tombstone(t);
    });
    ASSERT_TRUE(saved) << saved.error();
    const auto on_c = stone_of(c_, b_);
    ASSERT_TRUE(on_c && on_c->epoch == 0) << said_all();
    ASSERT_NO_FATAL_FAILURE(cut(kC, {kA, kB}));
    ASSERT_NO_FATAL_FAILURE(start(c_));
    ASSERT_NO_FATAL_FAILURE(cut(kD, {kA, kB}));
    ASSERT_TRUE(eventually([&] { return stone_of(d_, b_) && on_epoch(d_, rotated->epoch); }, 120s, 250ms))
        << said_all();
    const auto on_d = stone_of(d_, b_);
    ASSERT_TRUE(on_d) << said_all();
    EXPECT_EQ(on_d->epoch, 0u) << said_all();
    // Whether D heard the removal before it took the new seed from C or after is the order
    // of one exchange's frames, which load can turn; either way it holds the removal
    // without its epoch and the new seed, the state the join tries below meet.
    const auto on_b = lab_on(b_);
    ASSERT_TRUE(on_b && on_b->seed() && on_b->epoch == rotated->epoch) << said_all();
    *held = *on_b;
  }
};

TEST_F(RevokeUnheardEpochNetns, AMemberThatHeardOfTheRemovalWithoutItsEpochRefusesTheNodeUntilTheWindowCloses) {
  qel::store::SubnetRecord held;
  ASSERT_NO_FATAL_FAILURE(d_holds_the_removal_without_its_epoch(&held));
  const auto revoked_at = stone_of(a_, b_);
  ASSERT_TRUE(revoked_at) << said_all();

  ASSERT_NO_FATAL_FAILURE(b_leaves_revoked());
  ASSERT_NO_FATAL_FAILURE(cut(kB, {kA, kC}));
  ASSERT_NO_FATAL_FAILURE(cut(kD, {kA}));
  // From the revoke, one try after another for a minute, each with the code of the seed
  // B holds: every one that reaches D is refused by it.
  const auto until = std::max<std::uint64_t>(std::stoull(revoked_at->stamp) + 60, qel::platform::clock::now_secs() + 45);
  int refused = 0;
  std::string last;
  while (qel::platform::clock::now_secs() < until) {
    const auto code = qel::proto::totp::current_code(*held.seed(), qel::platform::clock::now_ms() / 1000);
    const auto joined = run(b_, {"subnet", "join", "lab", "--code", code}, std::nullopt, 180s);
    ASSERT_NE(joined.code, 0) << "B was let in " << qel::platform::clock::now_secs() - std::stoull(revoked_at->stamp)
                              << " s after its revoke: " << joined.out << joined.err << said_all();
    last = joined.err;
    // D says why: it holds the removal without its epoch, which a member's word may lift.
    if (has(joined.err, "JOIN_FAIL:lab: pairing refused: the member that answered holds this node revoked from "
                        "subnet 'lab' under seed epoch " + std::to_string(held.epoch) +
                        ", the one it holds now, by a removal it heard without the seed epoch it was made under"))
      ++refused;
  }
  EXPECT_GE(refused, 5) << last << said_all();
  EXPECT_TRUE(has(d_.log(), "PAIRING_ATTEMPT_FAIL: pairing refused")) << said_all();
  // A closes the window now.
  ASSERT_NO_FATAL_FAILURE(cut(kB, {}));
  ASSERT_NO_FATAL_FAILURE(revoke_b_again_rotating());
  for (const auto* n : {&a_, &c_, &d_}) EXPECT_FALSE(has(n->log(), "READMITTED: " + b_.id)) << n->name << said_all();
  EXPECT_TRUE(stone_of(d_, b_)) << said_all();
  EXPECT_FALSE(lab_on(b_)) << said_all();
}

// The same, and then A closes the window rotating the seeds; B, let in again by A under
// the newer seed, is listed again by every member: D, still kept from A, takes the
// readmission from C.
TEST_F(RevokeUnheardEpochNetns, AReadmissionUnderANewerSeedStillReachesAMemberThatHeardNoEpoch) {
  qel::store::SubnetRecord held;
  ASSERT_NO_FATAL_FAILURE(d_holds_the_removal_without_its_epoch(&held));
  ASSERT_NO_FATAL_FAILURE(b_leaves_revoked());
  ASSERT_NO_FATAL_FAILURE(revoke_b_again_rotating());
  const auto newer = lab_on(a_);
  ASSERT_TRUE(newer && newer->epoch == held.epoch + 1) << said_all();
  ASSERT_NO_FATAL_FAILURE(cut(kC, {}));
  // B's join reaches A alone: C, let through again, may have taken the newer seed by now.
  ASSERT_NO_FATAL_FAILURE(cut(kB, {kC, kD}));
  ASSERT_EQ(join_by_code(b_, a_).code, 0) << said_all();
  ASSERT_TRUE(eventually([&] {
    return has(a_.log(), "READMITTED: " + b_.id + " is back in subnet 'lab', let in here by pairing under seed epoch " +
                             std::to_string(newer->epoch));
  }, 60s, 250ms)) << said_all();
  ASSERT_NO_FATAL_FAILURE(cut(kB, {}));
  for (const auto* n : {&c_, &d_}) {
    EXPECT_TRUE(eventually([&] { return !stone_of(*n, b_) && lists_node(*n, b_.id); }, 180s, 500ms))
        << n->name << said_all();
    EXPECT_TRUE(has(n->log(), "READMITTED: " + b_.id + " is back in subnet 'lab', let in by " + a_.id))
        << n->name << said_all();
  }
  EXPECT_FALSE(tombstoned_itself(b_)) << said_all();
}

}  // namespace revoke_unheard_epoch_test

// A join by a code read off a member that has not taken a fresh rotation yet: four
// machines in network namespaces. A revokes B rotating the seeds at once while C hears
// nothing from the others, or while C's daemon is stopped, so C still shows codes of the
// old seed. D joins by C's code, and A, the one member that answers, refuses it as a
// wrong code: the refusal says the member that showed the code may not have the new
// seed yet, that it takes it once its daemon runs and reaches another member, and to
// start it; once C has the new seed the retry by C's code joins.
#include <gtest/gtest.h>

#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "store/trust/subnet.hpp"

namespace join_behind_rotation_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class JoinBehindRotationNetns : public qel::e2e::RevokedNetns {
 protected:
  int machines() const override { return 4; }

  std::uint64_t lab_epoch(const Node& n) {
    const auto held = qel::store::subnet::read_store_at(identity(n) / "subnet.json");
    const auto* lab = qel::store::subnet::find_record(held, "lab");
    return lab ? lab->epoch : 0;
  }

  // A refusal of a code off a member behind the rotation: said so, with the way through.
  void expect_the_way_that_works(const qel::e2e::Ran& refused) {
    EXPECT_EQ(refused.code, 1) << said_all();
    for (const char* said : {"JOIN_FAIL:lab: wrong code — ", "the member that showed the code may not have the new "
                             "seed yet: a member takes it within about 10 s once its daemon runs and reaches another "
                             "member, so start its daemon if it is stopped (`qel node start` there) and read its "
                             "code again"})
      EXPECT_TRUE(has(refused.err, said)) << said << " in: " << refused.out << refused.err << said_all();
  }
};

TEST_F(JoinBehindRotationNetns, ACodeOffAMemberBehindTheRotationIsRefusedWithTheWaitThatWorks) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  const auto before = lab_epoch(a_);
  ASSERT_EQ(run(d_, {"node", "start"}).code, 0) << said_all();

  ASSERT_EQ(ns_.drop_frames_from(2, {0, 1, 3}), "") << said_all();
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned, true));
  ASSERT_GT(lab_epoch(a_), before) << said_all();
  // B, told, answers no join under the seed it was revoked under.
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 90s, 250ms)) << said_all();
  ASSERT_EQ(lab_epoch(c_), before) << said_all();

  const auto code = code_on(c_);
  ASSERT_TRUE(code) << said_all();
  const auto refused = run(d_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s);
  expect_the_way_that_works(refused);

  ASSERT_EQ(ns_.drop_frames_from(2, {}), "") << said_all();
  ASSERT_TRUE(eventually([&] { return lab_epoch(c_) == lab_epoch(a_); }, 120s, 250ms)) << said_all();
  const auto joined = join_by_code(d_, c_);
  EXPECT_EQ(joined.code, 0) << said_all();
  EXPECT_EQ(lab_epoch(d_), lab_epoch(a_)) << said_all();
}

// C's daemon is stopped through the rotation: no wait lets its code through while it
// stays so, and starting it, as the refusal says, brings it the new seed by itself.
TEST_F(JoinBehindRotationNetns, ACodeOffAMemberStoppedThroughTheRotationWorksOnceThatMemberRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &c_}));
  const auto before = lab_epoch(a_);
  ASSERT_EQ(run(d_, {"node", "start"}).code, 0) << said_all();

  ASSERT_EQ(run(c_, {"node", "stop"}).code, 0) << said_all();
  Clock::time_point typed{}, returned{};
  ASSERT_NO_FATAL_FAILURE(revoke_b(&typed, &returned, true));
  ASSERT_GT(lab_epoch(a_), before) << said_all();
  ASSERT_TRUE(eventually([&] { return tombstoned_itself(b_); }, 90s, 250ms)) << said_all();

  // Read off C as it stands, stopped: the code of the seed before the rotation.
  const auto code = code_on(c_);
  ASSERT_TRUE(code) << said_all();
  ASSERT_EQ(lab_epoch(c_), before) << said_all();
  expect_the_way_that_works(run(d_, {"subnet", "join", "lab", "--code", *code}, std::nullopt, 180s));

  ASSERT_EQ(run(c_, {"node", "start"}).code, 0) << said_all();
  ASSERT_TRUE(eventually([&] { return lab_epoch(c_) == lab_epoch(a_); }, 120s, 250ms)) << said_all();
  const auto joined = join_by_code(d_, c_);
  EXPECT_EQ(joined.code, 0) << said_all();
  EXPECT_EQ(lab_epoch(d_), lab_epoch(a_)) << said_all();
}

}  // namespace join_behind_rotation_test

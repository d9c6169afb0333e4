// Finishing revoke windows on a temporary state home: which subnets rotate, what is
// logged, when the pending entries go, and the notice an incomplete admin rotation posts.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

#include "brain/pump/seed_rotation.hpp"
#include "platform/fs/fs.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"

namespace {

namespace rot = qel::store::rotation;
namespace sn = qel::store::subnet;
using qel::brain::pump::finish_due_rotations;
using qel::brain::pump::RotationPaths;

// Each test starts from a saved store of three subnets: lab at epoch 3, ops at 7 and far at 1.
// Only ops has an admin seed, so only its rotation can leave an old admin key behind.
class SeedRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    paths_ = {qel::store::perch::subnet_store_path(), qel::store::perch::rotation_pending_path(),
              qel::store::perch::notifs_db_path()};
    qel::store::SubnetStore s;
    ASSERT_TRUE(sn::create_with_seed(s, "lab", seed(1), 3, std::nullopt, std::nullopt));
    ASSERT_TRUE(sn::create_with_seed(s, "ops", seed(2), 7, seed(9), std::nullopt));
    ASSERT_TRUE(sn::create_with_seed(s, "far", seed(3), 1, std::nullopt, std::nullopt));
    ASSERT_TRUE(sn::save_store_at(paths_.subnets, s));
  }
  // Every byte is b, so seeds made from different numbers differ and a test can recognise one by
  // its number.
  static qel::store::Seed seed(std::uint8_t b) {
    qel::store::Seed s{};
    s.fill(b);
    return s;
  }
  std::vector<std::string> run(std::uint64_t now) {
    std::vector<std::string> lines;
    finish_due_rotations(paths_, now, [&](const std::string& l) { lines.push_back(l); });
    return lines;
  }
  // The reference points into s, so a store read inline may be used only within that same
  // expression. An unknown name fails the test and falls back to the first record, which needs a
  // store that is not empty.
  const qel::store::SubnetRecord& record(const qel::store::SubnetStore& s, const std::string& name) {
    for (const auto& r : s.subnets)
      if (r.name == name) return r;
    ADD_FAILURE() << name;
    return s.subnets.front();
  }

  qel::test::TempHome home_;
  RotationPaths paths_;
};

TEST_F(SeedRotation, DueSubnetsRotateOnceInOrderAndLeaveThePendingMap) {
  qel::store::RotationPending map;
  // The run at 1000 includes a window ending exactly then, so 999 and 1000 are due and 1001 is
  // not. The log comes out as gone, lab, ops, not in the order scheduled here.
  rot::schedule(map, "ops", {"dead"}, 1000);
  rot::schedule(map, "lab", {"dead"}, 999);
  rot::schedule(map, "far", {"dead"}, 1001);  // not due yet
  rot::schedule(map, "gone", {"dead"}, 10);   // no longer in subnet.json
  ASSERT_TRUE(rot::set_pending_admin(map, "ops", seed(8)));
  ASSERT_TRUE(rot::save_at(map, paths_.pending));

  // The skipped subnet does not stop those after it, and each rotation raises the epoch by one: 3
  // to 4 for lab, 7 to 8 for ops.
  EXPECT_EQ(run(1000), (std::vector<std::string>{"SEED_ROTATE_SKIP:gone: subnet not found: gone",
                                                 "SEED_ROTATED:lab:epoch=4 (revoke window closed)",
                                                 "SEED_ROTATED:ops:epoch=8 (revoke window closed)"}));
  const auto s = sn::read_store_at(paths_.subnets);
  EXPECT_EQ(record(s, "lab").epoch, 4u);
  // The replaced seed stays readable as the previous one. The new seed is not known beforehand, so
  // the test can only check that it differs.
  EXPECT_EQ(record(s, "lab").previous_seed()->first, seed(1));
  EXPECT_NE(record(s, "lab").seed(), seed(1));
  EXPECT_EQ(record(s, "ops").admin_seed(), seed(8));  // the pending admin seed replaced the old one
  EXPECT_EQ(record(s, "far").epoch, 1u);
  const auto left = rot::read_at(paths_.pending);
  // Time 5000 is past every window scheduled above, so any leftover entry would show; far alone
  // means the skipped "gone" was removed too.
  EXPECT_EQ(rot::due_subnets(left, 5000), (std::vector<std::string>{"far"}));

  // Nothing due: nothing changes, nothing is logged.
  EXPECT_TRUE(run(1000).empty());
  // With the admin seed replaced there is no notice.
  auto db = qel::store::notif_store::open_db_at(paths_.notifs);
  ASSERT_TRUE(db);
  EXPECT_TRUE(qel::store::notif_store::list_active(*db, "ops")->empty());
}

TEST_F(SeedRotation, AnOldAdminKeyKeptIsLoggedAndPosted) {
  qel::store::RotationPending map;
  // No pending admin seed is set for ops here, so its seed rotates while admin seed 9 stays.
  rot::schedule(map, "ops", {"dead"}, 5);
  ASSERT_TRUE(rot::save_at(map, paths_.pending));
  const auto lines = run(5);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ADMIN_ROTATION_INCOMPLETE:ops: old admin key kept; re-run `qel subnet revoke --force-rotate-seed`");
  EXPECT_EQ(record(sn::read_store_at(paths_.subnets), "ops").admin_seed(), seed(9));
  auto db = qel::store::notif_store::open_db_at(paths_.notifs);
  ASSERT_TRUE(db);
  auto rows = qel::store::notif_store::list_active(*db, "ops");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "admin-rotation-incomplete");
  EXPECT_EQ((*rows)[0].from_id, "system");
  EXPECT_EQ((*rows)[0].coalesce_key, "qel:admin-rotation-incomplete");
  EXPECT_FALSE((*rows)[0].to_id);
  // A zero from rfind at position 0 means the body starts with this text; the rest is left
  // unchecked.
  EXPECT_EQ((*rows)[0].body.rfind("ADMIN ROTATION INCOMPLETE for 'ops': the eviction window closed", 0), 0u);
}

TEST_F(SeedRotation, AFailedWriteKeepsEveryRotationPending) {
  qel::store::RotationPending map;
  rot::schedule(map, "lab", {"dead"}, 5);
  ASSERT_TRUE(rot::save_at(map, paths_.pending));
  std::vector<std::string> lines;
  {
    // subnet.json cannot be replaced.
    const auto target = paths_.subnets;
    // The hook fails only renames onto the subnet store, and the scope ends with the block, so the
    // fault covers this one run.
    qel::platform::fs::ReplaceFaultsScope scope(
        {.rename_hook = [target](const auto&, const auto& to, int) { return to == target ? EIO : 0; }});
    lines = run(5);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("SEED_ROTATE_FAIL: ", 0), 0u) << lines.back();
  // The entry is still due and the epoch still 3, so a later run can do the rotation; dropping the
  // entry despite the failed write would lose it.
  EXPECT_EQ(rot::due_subnets(rot::read_at(paths_.pending), 5), (std::vector<std::string>{"lab"}));
  EXPECT_EQ(record(sn::read_store_at(paths_.subnets), "lab").epoch, 3u);
}

}  // namespace

// A forced revoke rotates the seed once. The brain's pass rotates whatever is due, and a
// forced revoke's rotation is due the moment it is scheduled: the pass is run inside the
// revoke's windows (QEL_TEST_REVOKE_WINDOW), before its rotation and after it. Two
// rotations of one revoke leave a member that took neither two epochs behind, where
// neither seed it could be handed proves it to anyone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brain/pump/seed_rotation.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "platform/clock.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRevoked(64, 'b');

class ForcedRevoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_elevated()) GTEST_SKIP() << "the trust verbs need an elevated run";
    ::setenv("NO_COLOR", "1", 1);
    env_.set("QEL_TEST_REVOKE_WINDOW", hold_.string());
  }

  // Two members of lab at epoch 1, nothing pending.
  void members() {
    store::SubnetStore s;
    // No admin key: the revoke asks for no code at a terminal.
    ASSERT_TRUE(store::subnet::create_with_seed(s, "lab", seed_, 1, std::nullopt, std::nullopt));
    ASSERT_TRUE(store::subnet::save_store(s));
    store::RosterStore r;
    r.members.push_back({.pubkey_hex = kRevoked, .subnet = "lab", .label = "desk"});
    r.members.push_back({.pubkey_hex = std::string(64, 'c'), .subnet = "lab", .label = "bench"});
    ASSERT_TRUE(store::roster::save(r));
    std::error_code ec;
    fs::remove(store::perch::rotation_pending_path(), ec);
  }

  // The brain's pass as the pump runs it.
  static std::vector<std::string> brain_pass() {
    std::vector<std::string> lines;
    brain::pump::finish_due_rotations({store::perch::subnet_store_path(), store::perch::rotation_pending_path(),
                                       store::perch::notifs_db_path()},
                                      platform::clock::now_ms(), [&](const std::string& l) { lines.push_back(l); });
    return lines;
  }

  std::string window(const char* stage, const char* end) const { return hold_.string() + "." + stage + end; }

  test::TempHome home_;
  test::EnvGuard env_;
  fs::path hold_ = home_.path() / "revoke-window";
  store::Seed seed_ = [] {
    store::Seed s{};
    s.fill(7);
    return s;
  }();
};

TEST_F(ForcedRevoke, RotatesOnceWhenTheBrainsPassRunsInItsWindow) {
  struct Case {
    const char* stage;                // where the revoke stands while the pass runs
    std::vector<std::string> passed;  // what that pass logs
  };
  const Case cases[] = {
      {"scheduled", {"SEED_ROTATED:lab:epoch=2 (revoke window closed)"}},
      {"rotated", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    ASSERT_NO_FATAL_FAILURE(members());
    std::error_code ec;
    for (const char* stage : {"scheduled", "rotated"})
      for (const char* end : {".in", ".go"}) fs::remove(window(stage, end), ec);
    // Only this case's window holds the revoke.
    for (const char* stage : {"scheduled", "rotated"})
      if (std::string(stage) != c.stage) std::ofstream(window(stage, ".go")) << "";

    ::testing::internal::CaptureStderr();
    int code = -1;
    std::thread revoke([&] { code = cmd_subnet_revoke({kRevoked}, true); });
    const bool held = test::wait_until([&] { return fs::exists(window(c.stage, ".in")); }, 60s);
    const auto lines = held ? brain_pass() : std::vector<std::string>{};
    std::ofstream(window(c.stage, ".go")) << "";
    revoke.join();
    const auto said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(held) << said;

    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find("REVOKED:1 node(s); BOTH seeds rotated NOW for [lab]"), std::string::npos) << said;
    // What becomes of a member offline now: the seed kept below lets it catch up.
    EXPECT_NE(said.find(". Revoked nodes are locked out and must re-pair; a member that was offline during this "
                        "rotation takes the new seed by itself within about 10 s of coming back (its catch-up with a "
                        "member), unless the seeds rotate again before then.\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("re-pair too"), std::string::npos) << said;
    EXPECT_EQ(lines, c.passed) << said;
    const auto s = store::subnet::load_store();
    const auto* lab = store::subnet::find_record(s, "lab");
    ASSERT_TRUE(lab);
    EXPECT_EQ(lab->epoch, 2u);
    // The members still at epoch 1 prove with the seed kept beside the new one.
    ASSERT_TRUE(lab->previous_seed());
    EXPECT_EQ(lab->previous_seed()->first, seed_);
    EXPECT_TRUE(store::rotation::read_at(store::perch::rotation_pending_path()).subnets.empty());
    EXPECT_TRUE(store::roster::load().is_tombstoned("lab", kRevoked));
    // Nothing is left for a later pass to rotate.
    EXPECT_TRUE(brain_pass().empty());
    EXPECT_EQ(store::subnet::find_record(store::subnet::load_store(), "lab")->epoch, 2u);
  }
}

}  // namespace
}  // namespace qel::cli

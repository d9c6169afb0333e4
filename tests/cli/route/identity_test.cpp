// Which endpoint the calling process belongs to.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/home.hpp"
#include "cli/route/roster_identity.hpp"
#include "support/env.hpp"

namespace qel::cli::roster {
namespace {

using testing::TempHome;

// The session identities, cleared for the test and put back after it.
struct Env : qel::test::EnvGuard {
  Env() {
    for (const char* n : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) unset(n);
  }
};

TEST(RosterIdentity, EnvironmentSteps) {
  TempHome home;
  Env env;
  home.perch("alpha", R"(,"session_id":"S1")");
  home.perch("beta", R"(,"session_id":"S2")");
  home.perch("alpha-w1", R"(,"session_id":"S2")", "alpha");  // nested: comes right after alpha
  home.perch("gamma", R"(,"session_id":"S3")");
  home.perch("gamma-w2", R"(,"session_id":"S3")", "gamma");
  std::filesystem::remove(home.path() / "vunery/alpha/info.json");  // alpha's own record is unreadable now
  home.write("vunery/alpha/info.json", "{ torn");

  env.set("VUN_SESSION_ID", "S2");
  EXPECT_EQ(roster_identity(), "alpha-w1");  // the nested perch of alpha is listed before beta
  env.set("VUN_SESSION_ID", "S3");
  EXPECT_EQ(roster_identity(), "gamma");  // a top-level perch before its own nested children
  env.set("VUN_SESSION_ID", "");
  env.set("QEL_AGENT_ID", "nowhere");
  EXPECT_EQ(roster_identity(), "nowhere");  // taken as given
  env.set("VUN_SESSION_ID", "no-match");
  EXPECT_EQ(roster_identity(), "nowhere");  // a session id that matches nothing does not end resolution
  ::unsetenv("QEL_AGENT_ID");
  env.set("QEL_ENDPOINT_ID", "beta");
  EXPECT_EQ(roster_identity(), "beta");
  env.set("QEL_ENDPOINT_ID", "ghost");
  EXPECT_EQ(roster_identity(), std::nullopt);
}

TEST(RosterIdentity, Ancestry) {
  TempHome home;
  Env env;
  auto chain = ancestor_pids();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), static_cast<std::uint32_t>(::getppid()));
  EXPECT_LE(chain.size(), 40u);
  const std::string parent = std::to_string(::getppid());
  home.perch("gone", R"(,"pid":4194000)");  // no such process
  home.perch("owner", ",\"pid\":" + parent + ",\"parent_pid\":" + parent);
  home.perch("owner-w1", ",\"pid\":" + parent, "owner");  // nested perches never take part
  EXPECT_EQ(roster_identity(), "owner");
  if (chain.size() > 1) {
    TempHome other;
    other.perch("grand", ",\"pid\":" + std::to_string(chain[1]));
    EXPECT_EQ(scan_perches(), "grand");
  }
  // A recorded start that does not match the process is a recycled pid.
  {
    TempHome other;
    other.perch("stale", ",\"pid\":" + parent + ",\"pid_started_at\":1");
    EXPECT_EQ(scan_perches(), std::nullopt);
  }
  home.perch("twin", ",\"pid\":" + parent);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(roster_identity(), std::nullopt);
  EXPECT_EQ(roster_identity(), std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "SELF_DETECT_AMBIGUOUS:" + parent + ": endpoints owner, twin all record process " + parent +
                     " as their owner, so this session cannot tell which one it is and will not guess. Messages "
                     "carry the id you pass to --from. Bind each endpoint from its own session to make the sender "
                     "resolvable.\n");
}

}  // namespace
}  // namespace qel::cli::roster

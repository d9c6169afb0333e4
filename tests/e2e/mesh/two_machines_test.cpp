// The README's "Two machines" walkthrough, command by command, on two state homes of
// this machine (loopback, relay off, one runtime directory so the daemons find each
// other by key): A creates "lab", B joins it with the code A shows, then sends,
// attaches, knocks, reads a digest, pulls a context branch and takes a release A
// offers. Nothing is shared between the homes beforehand but a release key both trust
// (a user trusts the same key on each machine) and the harness adapter B's endpoint
// runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "client/update/selfupdate.hpp"
#include "e2e/mesh/context_git.hpp"
#include "e2e/seal_operator.hpp"
#include "e2e/mesh/two_machines.hpp"
#include "wire/files/release_records.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;

constexpr const char* kLinux = "x86_64-unknown-linux-gnu";

using TwoMachines = qel::e2e::TwoMachines;

TEST_F(TwoMachines, TheWalkthroughRunsCommandByCommand) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  ASSERT_NO_FATAL_FAILURE(host_and_send());

  // `qel rc` on A drives beta's shell on B.
  if (qel::e2e::seal::Operator::available()) {
    qel::e2e::seal::Operator op("two-machines");
    ASSERT_TRUE(op.attach(beta_at(), a_.env(), dir_.path(), "qel$")) << op.screen() << said();
    op.keys({"echo rc''-across", "Enter"});
    EXPECT_TRUE(op.wait_screen("rc-across")) << op.screen();
    op.keys({"C-b", "d"});
    EXPECT_TRUE(op.wait_screen("EXIT=0")) << op.screen();
    std::lock_guard lock(transcript_mu_);
    transcript_ += "a$ qel rc " + beta_at() + "\n" + op.screen();
  }

  ASSERT_NO_FATAL_FAILURE(knock_and_approve());
  ASSERT_NO_FATAL_FAILURE(read_digest());
}

TEST_F(TwoMachines, AContextBranchSyncsAndAnOfferedReleaseIsTaken) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(join_lab());

  // B's beta syncs with its home subnet; what its agent commits there reaches A.
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_TRUE(a_sees("beta")) << said();
  const auto head = qel::e2e::commit_context(b_.home, "beta", "live-context.md", "from B\n");
  ASSERT_TRUE(eventually([&] {
    if (qel::e2e::head_of(a_.home, "a-beta") == head) return true;
    std::ofstream{identity(a_) / "sync-pull-now"};
    return false;
  }, 60s, 1s)) << said();
  EXPECT_EQ(qel::test::slurp(a_.home / "tracked" / "agents" / "beta" / "live-context.md"), "from B\n");

  // A holds a newer signed release (as `qel update fetch` leaves it); B's pump takes it.
  const std::string binary(70000, 'q');
  ASSERT_TRUE(qel::e2e::stage_newer_release(a_.home, key_, binary));
  ASSERT_TRUE(eventually([&] { return has(b_.log(), "UPDATE_STAGED:7:BrainOnly (from " + a_.id + ")"); }, 60s, 200ms))
      << said();
  EXPECT_EQ(qel::e2e::slurp(b_.home / "releases" / "artifacts" / (std::string(kLinux) + ".bin")), binary);
  // B's operator is told; applying stays theirs (`qel update apply`).
  EXPECT_TRUE(eventually([&] { return has(run(b_, {"notif", "list"}).out, "update (release 7) is available"); }, 30s, 500ms))
      << said();
}

}  // namespace

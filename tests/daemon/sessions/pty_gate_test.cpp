// The spawn gate: claims that hold a start, wedge ceilings, the dead-client rule and
// the start settings.
#include <gtest/gtest.h>

#include <signal.h>

#include "daemon/sessions/pty_gate.hpp"
#include "platform/proc/process.hpp"
#include "platform/proc/proctree.hpp"
#include "daemon/session_fixture.hpp"
#include "support/env.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;

namespace {

platform::ChildProcess start(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.null_stdio = true;
  auto c = platform::spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return std::move(*c);
}

}  // namespace

TEST(SpawnSettings, QueueDepthAndClientGrace) {
  struct Case {
    const char* value;
    std::size_t depth;
  };
  const Case depths[] = {{nullptr, 4096}, {"0", 4096}, {"-5", 4096}, {"+", 4096}, {"abc", 4096},
                         {"", 4096},      {"16", 16},  {"+16", 16},  {"99999999999999999999999", 4096}};
  for (const auto& c : depths) {
    qel::test::ScopedEnv g("QEL_INPUT_QUEUE_DEPTH", c.value);
    EXPECT_EQ(sessionhost::input_queue_depth(), c.depth) << (c.value ? c.value : "(unset)");
  }
  struct Grace {
    const char* value;
    std::chrono::milliseconds ms;
  };
  const Grace graces[] = {{nullptr, 30000ms}, {"", 30000ms}, {"0", 0ms}, {"+250", 250ms}, {"x", 30000ms}};
  for (const auto& c : graces) {
    qel::test::ScopedEnv g("QEL_SPAWN_CLIENT_GRACE_MS", c.value);
    EXPECT_EQ(client::broker::spawn_client_grace(), c.ms) << (c.value ? c.value : "(unset)");
  }
}

TEST(ClientTree, OnlyADeadRootIsADeadSession) {
  EXPECT_FALSE(client::broker::client_tree_dead(std::nullopt, true, 1000000));

  auto done = start({"/bin/true"});
  auto done_pid = static_cast<std::uint32_t>(done.pid());
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(client::broker::client_tree_dead(done_pid, false, 0));
  EXPECT_TRUE(client::broker::client_tree_dead(done_pid, true, 10'000'000));

  auto lone = start({"/bin/sleep", "5"});
  auto lone_pid = static_cast<std::uint32_t>(lone.pid());
  auto parent = start({"/bin/sh", "-c", "sleep 5 & wait"});
  auto parent_pid = static_cast<std::uint32_t>(parent.pid());
  for (int i = 0; i < 100 && platform::proctree::descendants(parent_pid).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(platform::proctree::descendants(parent_pid).empty());

  // A live root is a live session, with or without an adapter, descendants or grace:
  // a harness whose helper (a binder) has exited is still the session.
  EXPECT_FALSE(client::broker::client_tree_dead(lone_pid, false, 10'000'000));
  {
    qel::test::ScopedEnv g("QEL_SPAWN_CLIENT_GRACE_MS", "0");
    EXPECT_FALSE(client::broker::client_tree_dead(lone_pid, true, 0));
    EXPECT_FALSE(client::broker::client_tree_dead(lone_pid, true, 10'000'000));
    EXPECT_FALSE(client::broker::client_tree_dead(parent_pid, true, 0));
  }
  EXPECT_FALSE(client::broker::client_tree_dead(lone_pid, true, 29000));
  EXPECT_FALSE(client::broker::client_tree_dead(lone_pid, true, 30000));

  platform::proctree::kill_tree(parent_pid);
  (void)lone.signal(SIGKILL);
  (void)lone.wait();
  (void)parent.wait();
}

TEST_F(SessionBrokerTest, LiveClaimHoldsAStartAndAWedgedOneIsTakenOver) {
  auto& comp = sessionhost::sessions(*broker_);
  auto put_claim = [&](const std::string& ep, SpawnPhase phase, std::chrono::seconds age, std::uint64_t gen) {
    std::lock_guard g(comp.claims_mu);
    comp.claims[ep] = SpawnClaim{phase, MonoClock::now() - age, gen};
  };
  auto c = client();

  // A claim 119 s into pty_creating still holds the start back.
  put_claim("ep-held", SpawnPhase::PtyCreating, 119s, 500);
  ASSERT_TRUE(send(c, shell("sleep 30", "ep-held")));
  EXPECT_FALSE(wait_for<wire::msg::Spawned>(c, 400ms));
  {
    std::lock_guard g(comp.claims_mu);
    comp.claims.erase("ep-held");
  }
  EXPECT_TRUE(wait_for<wire::msg::Spawned>(c));

  // Past the ceiling of its phase the claim is taken over at once.
  put_claim("ep-wedged", SpawnPhase::PtyCreating, 121s, 501);
  ASSERT_TRUE(send(c, shell("sleep 30", "ep-wedged")));
  EXPECT_TRUE(wait_for<wire::msg::Spawned>(c, 2000ms));
  put_claim("ep-wedged-2", SpawnPhase::InputWriter, 31s, 502);
  ASSERT_TRUE(send(c, shell("sleep 30", "ep-wedged-2")));
  EXPECT_TRUE(wait_for<wire::msg::Spawned>(c, 2000ms));

  // Each start removes its claim once it has answered.
  bool cleared = false;
  for (int i = 0; i < 200 && !cleared; ++i) {
    {
      std::lock_guard g(comp.claims_mu);
      cleared = comp.claims.empty();
    }
    if (!cleared) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(cleared);
  EXPECT_GE(comp.claim_gen.load(), 3u);
}

// The liveness reconcile: endpoint records that claim more than the broker hosts, or
// than the processes they name show, are repaired; each repair is one tagged line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "brain/livehost/livehost.hpp"
#include "platform/proc/process.hpp"
#include "store/db/registry.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ij = qel::store::info_json;
namespace perch = qel::store::perch;
using qel::store::InfoJson;
using namespace qel::brain::livehost;

// The id of a process that has come and gone.
std::uint32_t dead_pid() {
  qel::platform::SpawnOptions o;
  o.program = "/bin/true";
  auto c = qel::platform::spawn(o);
  EXPECT_TRUE(c);
  // 0 stands for a spawn that failed; the callers rule it out with ASSERT_NE before they put the
  // id into a record.
  if (!c) return 0;
  // The id is read first and the child reaped after, because a child nobody has waited for stays a
  // zombie and its id still exists.
  auto pid = static_cast<std::uint32_t>(c->pid());
  (void)c->wait();
  return pid;
}

// Each test gets a home of its own: put writes a record, run reconciles all of them against a
// census, and get reads back what the pass left on disk.
class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    root_ = perch::vunery_dir();
    fs::create_directories(root_);
  }

  // Writes an online live agent and lets edit change just the fields a case is about. The
  // directory comes back for tests that also need a custody claim or a ready marker there.
  fs::path put(const std::string& name, const std::function<void(InfoJson&)>& edit) {
    auto dir = perch::endpoint_dir_in(root_, name);
    fs::create_directories(dir);
    // The pid is this test's own, alive throughout, so a record that keeps it can't be taken
    // offline for a dead process.
    auto rec = InfoJson::make(name, "2026-01-01T00:00:00Z", static_cast<std::uint32_t>(::getpid()), "sid-" + name,
                              "live_agent");
    rec.status = "online";
    edit(rec);
    EXPECT_TRUE(ij::write(dir, rec));
    return dir;
  }
  // Call it only for an endpoint that put has written, since the result is dereferenced unchecked.
  InfoJson get(const std::string& name) { return *ij::read(perch::endpoint_dir_in(root_, name)); }

  // No recount is passed here, so a claiming endpoint's absence from the census is enough for a
  // verdict.
  std::string run(const SessionCensus& census) {
    ::testing::internal::CaptureStderr();
    reconcile_liveness(root_, census);
    return ::testing::internal::GetCapturedStderr();
  }

  qel::test::TempHome home_;
  fs::path root_;
};

// Both fields count: an offline record whose rest_state is "active" is one the wake pass would try
// to bring back.
bool suspended(const InfoJson& r) { return r.status == "offline" && r.rest_state == "suspended"; }

TEST_F(Liveness, ADeadHarnessIsOfflinedAndItsStaleControlCleared) {
  put("gone", [](InfoJson& r) {
    r.controllable = true;
    r.controlled = true;
    r.driven_by = "laptop";
    r.viewer_count = 2;
  });
  // Differs from "gone" by its custody claim, held by this living process, which stands for a
  // resume under way and must defer the verdict.
  const auto custody_dir = put("held", [](InfoJson& r) { r.controllable = true; });
  ASSERT_TRUE(qel::store::custody::claim_resume_custody(custody_dir, static_cast<std::uint32_t>(::getpid())));
  put("hosted", [](InfoJson& r) {
    r.controllable = true;
    r.controlled = true;
  });
  put("unbound", [](InfoJson& r) { r.status = "unbound"; });
  // The same record as "unbound"; only its name in the census keeps it from being offlined.
  put("hosted-unbound", [](InfoJson& r) { r.status = "unbound"; });
  // A launch in flight: marked unbound, held by the launching process, not hosted yet.
  const auto launching = put("launching", [](InfoJson& r) { r.status = "unbound"; });
  ASSERT_TRUE(qel::store::custody::claim_resume_custody(launching, static_cast<std::uint32_t>(::getpid())));

  auto err = run({"hosted", "hosted-unbound"});
  // One search over three adjoining lines also fixes their order: control fields first, the
  // offline verdict last. Lines about the other endpoints may stand before or after.
  EXPECT_NE(err.find("CONTROL_REAP_NO_SESSION:gone: cleared stale controlled/driven_by/viewer_count (no broker "
                     "session)\nDRIVEN_BY_SELFHEAL_OFFLINE:gone: cleared stale driven_by (no session)\n"
                     "LIVENESS_RECONCILE_OFFLINE:gone: no live broker session (dead harness)\n"),
            std::string::npos)
      << err;
  auto gone = get("gone");
  EXPECT_TRUE(suspended(gone));
  EXPECT_FALSE(gone.controlled);
  EXPECT_EQ(gone.driven_by, std::nullopt);
  EXPECT_EQ(gone.viewer_count, std::nullopt);

  EXPECT_NE(err.find("LIVENESS_RECONCILE_DEFER:held: no broker session but a resume is in flight\n"), std::string::npos);
  EXPECT_EQ(get("held").status, "online");
  // Deferring must leave the claim in place, or the resume in flight would lose its hold.
  EXPECT_TRUE(qel::store::custody::check_resume_custody(custody_dir).first);

  // A hosted endpoint keeps its control fields and its status.
  EXPECT_TRUE(get("hosted").controlled);
  EXPECT_EQ(get("hosted").status, "online");
  EXPECT_NE(err.find("LIVENESS_RECONCILE_OFFLINE:unbound: no live broker session (dead harness)\n"), std::string::npos);
  EXPECT_TRUE(suspended(get("unbound")));
  EXPECT_EQ(get("hosted-unbound").status, "unbound");
  EXPECT_NE(err.find("LIVENESS_RECONCILE_DEFER:launching: no broker session but a resume is in flight\n"),
            std::string::npos);
  EXPECT_EQ(get("launching").status, "unbound");

  // Repaired once: the next cycle finds nothing to say.
  EXPECT_EQ(run({"hosted", "hosted-unbound"}).find("gone"), std::string::npos);
}

// The cycle's census was read before the records: a harness that came up and bound in
// between is missing from it. Only a census taken again confirms the harness is gone.
TEST_F(Liveness, AHarnessMissingFromTheCycleCensusIsJudgedByARecount) {
  struct Case {
    const char* name;
    // nullopt is a recount that failed and proves nothing; an empty census is one that succeeded
    // and found no session.
    std::optional<SessionCensus> recount;
    bool offlined;
  };
  const Case cases[] = {
      {"bound-since", SessionCensus{"bound-since"}, false},
      {"recount-failed", std::nullopt, false},
      {"really-gone", SessionCensus{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name, [](InfoJson& r) { r.controllable = true; });
    int recounts = 0;
    ::testing::internal::CaptureStderr();
    // The first census is empty, so every case starts out as missing and the recount alone
    // decides.
    reconcile_liveness(root_, {}, [&] {
      ++recounts;
      return c.recount;
    });
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(recounts, 1);
    EXPECT_EQ(suspended(get(c.name)), c.offlined) << err;
    EXPECT_EQ(err.find("LIVENESS_RECONCILE_OFFLINE:" + std::string(c.name)) != std::string::npos, c.offlined) << err;
    // "bound-since" stays online with its claim. Left here, it would be judged again in the later
    // cases, and the empty recount of "really-gone" would offline it too.
    fs::remove_all(perch::endpoint_dir_in(root_, c.name));
  }
}

TEST_F(Liveness, ARelayThatHoldsTheEndpointDemotesItsClaimInsteadOfOfflining) {
  put("relayed", [](InfoJson& r) { r.controllable = true; });
  // The registry row names this live process as the holder, which is what sets this endpoint apart
  // from a dead harness.
  ASSERT_TRUE(qel::store::registry::upsert("relayed", "127.0.0.1:1", static_cast<std::uint32_t>(::getpid()), root_));
  auto err = run({});
  EXPECT_EQ(err,
            "HOSTING_AUTHORITY_DEMOTED:relayed: no broker session, but a relay holds the endpoint — demoted to "
            "no-claim instead of offlined\n");
  EXPECT_EQ(get("relayed").status, "online");
  // The claim is withdrawn, not turned into false: false is a disclaimer, and a row treats the two
  // differently once its pid is dead.
  EXPECT_EQ(get("relayed").controllable, std::nullopt);
  // Without a claim it is left to its relay pid from now on.
  EXPECT_EQ(run({}), "");
}

TEST_F(Liveness, OnlyAProvablyGoneRelayTakesAnUnclaimedAgentOffline) {
  const auto dead = dead_pid();
  ASSERT_NE(dead, 0u);
  // The one record with both proofs, a numeric dead pid and the relay role. It also gets a ready
  // marker and an address, so that their clearing can be seen.
  const auto relay_dir = put("relay-dead", [&](InfoJson& r) {
    r.pid = dead;
    r.pid_role = qel::store::PidRole::Relay;
  });
  std::ofstream(perch::ready_marker_in(relay_dir)) << "";
  ASSERT_TRUE(qel::store::registry::upsert("relay-dead", "127.0.0.1:2", dead, root_));
  put("relay-alive", [](InfoJson& r) { r.pid_role = qel::store::PidRole::Relay; });
  // A pid kept as text proves no death, whatever process may or may not have that number.
  put("relay-text", [](InfoJson& r) {
    r.pid = std::string("4242");
    r.pid_role = qel::store::PidRole::Relay;
  });
  // The pid is just as dead, but it is the binder's and says nothing about a relay.
  put("binder-dead", [&](InfoJson& r) {
    r.pid = dead;
    r.pid_role = qel::store::PidRole::Binder;
  });
  put("no-claim", [&](InfoJson& r) { r.pid = dead; });

  auto err = run({});
  // Equality, not a search: the four other records must not cause a single line.
  EXPECT_EQ(err, "RELAY_DEATH_CONVERGED:relay-dead: relay pid " + std::to_string(dead) +
                     " is provably gone — cleared ready marker, address and online stamp\n");
  EXPECT_TRUE(suspended(get("relay-dead")));
  EXPECT_FALSE(fs::exists(perch::ready_marker_in(relay_dir)));
  EXPECT_EQ(qel::store::registry::lookup_address("relay-dead", root_), std::nullopt);
  EXPECT_TRUE(fs::exists(perch::home_dir() / "identity" / "advertise-now"));
  for (const char* name : {"relay-alive", "relay-text", "binder-dead", "no-claim"}) EXPECT_EQ(get(name).status, "online") << name;
}

TEST_F(Liveness, ANonAgentRowIsOfflinedOnlyWhenItDisclaimsControlAndItsPidIsDead) {
  const auto dead = dead_pid();
  ASSERT_NE(dead, 0u);
  struct Case {
    const char* name;
    std::optional<bool> controllable;
    std::uint32_t pid;
    bool offlined;
  };
  // Only false together with a dead pid goes offline. Each other row changes one of the two: a
  // live pid, no statement about control, or pid 0, which names no process that could have died.
  const Case cases[] = {
      {"shell-dead", false, dead, true},
      {"shell-alive", false, static_cast<std::uint32_t>(::getpid()), false},
      {"shell-unclaimed", std::nullopt, dead, false},
      {"shell-nopid", false, 0, false},
  };
  for (const auto& c : cases)
    put(c.name, [&](InfoJson& r) {
      r.state = "shell";
      r.controllable = c.controllable;
      r.pid = c.pid;
    });
  auto err = run({});
  EXPECT_EQ(err, "HYBRID_SELFHEAL_OFFLINE:shell-dead: non-live-agent row was online with a dead pid\n");
  for (const auto& c : cases) EXPECT_EQ(suspended(get(c.name)), c.offlined) << c.name;
}

}  // namespace

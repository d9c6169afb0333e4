#include "client/update/selfupdate_apply.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/update/selfupdate.hpp"
#include "platform/fs/fs.hpp"
#include "support/files.hpp"
#include "support/release_signer.hpp"
#include "support/temp_home.hpp"

namespace qel::client::selfupdate {
namespace {

using test::put;
using test::slurp;
constexpr auto kPlatform = update_verify::platform_key;

struct Apply : ::testing::Test {
  test::TempHome home;
  Path dir = home.path() / "releases";
  Path keys = home.path() / "identity" / "release-keys.json";
  Path exe = home.path() / "bin" / "qel";
  test::ReleaseSigner signer;
  std::string artifact = "#!/bin/sh\necho new\n";

  void SetUp() override {
    put(exe, "old binary");
    signer.trust_in(home.path());
  }
  void stage_set(std::uint64_t version, std::string_view platform = kPlatform, std::uint32_t broker_abi = 1,
                 std::uint64_t expires = 4102444800000ull, const test::ReleaseSigner* by = nullptr) {
    const auto& s = by ? *by : signer;
    auto m = test::set_metadata(s.key_id, version, platform, artifact, expires, "stable", broker_abi);
    ASSERT_TRUE(stage_update_set(dir, {m, s.sign_hex(m)}, {{std::string(platform), artifact}}));
  }
  // Whatever the outcome, these say whether anything moved.
  std::string snapshot() const {
    std::string out = slurp(exe, "<no exe>") + "|" + slurp(dir / "applied-state.json", "<none>") + "|" +
                      slurp(dir / "last-outcome.json", "<none>");
    for (auto& e : std::filesystem::directory_iterator(exe.parent_path())) out += "|" + e.path().filename().string();
    return out;
  }
};

template <class T>
const T& as(const ApplyOutcome& o) {
  EXPECT_TRUE(std::holds_alternative<T>(o)) << o.index();
  return std::get<T>(o);
}

TEST_F(Apply, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Apply&)> setup;
    std::function<void(const ApplyOutcome&)> check;
  };
  auto rejected = [](std::string text) {
    return [text](const ApplyOutcome& o) { EXPECT_EQ(as<apply::Rejected>(o).reason, text); };
  };
  const std::vector<Case> cases = {
      {"nothing staged", [](Apply&) {}, [](const ApplyOutcome& o) { as<apply::NothingStaged>(o); }},
      {"no trusted key",
       [](Apply& a) {
         std::filesystem::remove(a.keys);
         a.stage_set(3);
       },
       rejected("release-keys.json unprovisioned (no trusted keys)")},
      {"untrusted key",
       [](Apply& a) {
         test::ReleaseSigner stranger("stranger");
         a.stage_set(3, kPlatform, 1, 4102444800000ull, &stranger);
       },
       rejected("unknown signing key id stranger")},
      {"bad signature",
       [](Apply& a) {
         a.stage_set(3);
         auto text = slurp(a.dir / "release.json");
         text.replace(text.find("\\\"version\\\":3"), 13, "\\\"version\\\":4");
         put(a.dir / "release.json", text);
       },
       rejected("signature did not verify")},
      {"set for another platform only",
       [](Apply& a) { a.stage_set(3, "aarch64-unknown-linux-gnu"); },
       [](const ApplyOutcome& o) {
         EXPECT_TRUE(as<apply::Failed>(o).text.starts_with("staged artifact for x86_64-unknown-linux-gnu: "));
       }},
      {"set whose metadata lacks this platform",
       [](Apply& a) {
         a.stage_set(3, "aarch64-unknown-linux-gnu");
         put(staged_artifact_path(a.dir, kPlatform), a.artifact);
       },
       rejected("no artifact for platform x86_64-unknown-linux-gnu")},
      {"expired", [](Apply& a) { a.stage_set(3, kPlatform, 1, 1000); },
       [](const ApplyOutcome& o) {
         EXPECT_TRUE(as<apply::Rejected>(o).reason.starts_with("release metadata expired (")) << as<apply::Rejected>(o).reason;
       }},
      {"tampered binary",
       [](Apply& a) {
         a.stage_set(3);
         put(staged_artifact_path(a.dir, kPlatform), "other bytes");
       },
       [](const ApplyOutcome& o) {
         EXPECT_TRUE(as<apply::Rejected>(o).reason.starts_with("artifact digest mismatch: signed ")) << as<apply::Rejected>(o).reason;
       }},
      {"older than applied",
       [](Apply& a) {
         ASSERT_TRUE(write_applied_version(a.dir, 5));
         a.stage_set(5);
       },
       [](const ApplyOutcome& o) {
         EXPECT_EQ(as<apply::AlreadyCurrent>(o).version, 5u);
         EXPECT_EQ(as<apply::AlreadyCurrent>(o).product_version, "0.5.0");
       }},
      {"on trial, before any key check",
       [](Apply& a) {
         ASSERT_TRUE(write_applied_state(a.dir, {wire::applied::AppliedPending{6, "x", 1, {}}}));
         std::filesystem::remove(a.keys);
         a.stage_set(6);
       },
       [](const ApplyOutcome& o) { EXPECT_EQ(as<apply::AlreadyCurrent>(o).version, 6u); }},
      {"quarantined",
       [](Apply& a) {
         ASSERT_TRUE(write_applied_state(a.dir, {wire::applied::RolledBack{7, 6, "x"}}));
         a.stage_set(7);
       },
       [](const ApplyOutcome& o) { EXPECT_EQ(as<apply::Quarantined>(o).version, 7u); }},
      {"broker breaking", [](Apply& a) { a.stage_set(3, kPlatform, 2); },
       [](const ApplyOutcome& o) { EXPECT_EQ(as<apply::Refused>(o).verdict, update_verify::CompatVerdict::BrokerBreaking); }},
      {"single without platform stamp",
       [](Apply& a) {
         auto m = test::single_metadata(a.signer.key_id, 3, a.artifact);
         ASSERT_TRUE(stage_single_release(a.dir, {m, a.signer.sign_hex(m)}, a.artifact));
       },
       [](const ApplyOutcome& o) {
         EXPECT_TRUE(as<apply::Rejected>(o).reason.starts_with("staged single release has no platform stamp"));
       }},
      {"single for another platform",
       [](Apply& a) {
         auto m = test::single_metadata(a.signer.key_id, 3, a.artifact);
         ASSERT_TRUE(stage_single_release(a.dir, {m, a.signer.sign_hex(m)}, a.artifact));
         put(a.dir / "platform.json", R"({"platform":"aarch64-unknown-linux-gnu"})");
       },
       rejected("staged single targets platform aarch64-unknown-linux-gnu, not this node's x86_64-unknown-linux-gnu "
                "\u2014 re-fetch with `qel update fetch` on v0.3.2+ (platform-safe update set)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    signer.trust_in(home.path());
    c.setup(*this);
    const auto before = snapshot();
    c.check(apply_offline(dir, keys, exe));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(Apply, OfflineSwapSetsTheOldBinaryAsideAndRecordsTheTrial) {
  ASSERT_TRUE(write_applied_version(dir, 2));
  put(rollback_path(exe, 3), "left by an earlier attempt");
  stage_set(3);
  auto o = apply_offline(dir, keys, exe);
  EXPECT_EQ(as<apply::Installed>(o).version, 3u);
  EXPECT_EQ(as<apply::Installed>(o).product_version, "0.3.0");
  EXPECT_EQ(slurp(exe), artifact);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(rollback_path(exe, 3), exe.parent_path() / "qel.old-3");
  EXPECT_EQ(slurp(rollback_path(exe, 3)), "old binary");
  auto state = read_applied_state(dir);
  ASSERT_TRUE(state);
  auto& p = std::get<wire::applied::AppliedPending>(state->v);
  EXPECT_EQ(p.version, 3u);
  EXPECT_EQ(p.rollback_binary, rollback_path(exe, 3).string());
  EXPECT_EQ(p.prior_version, 2u);
  EXPECT_GT(p.candidate_started_ms, 0u);
  EXPECT_EQ(read_last_outcome(dir), "apply-pending");
  // Applied again, the version on trial is already current.
  EXPECT_EQ(as<apply::AlreadyCurrent>(apply_offline(dir, keys, exe)).version, 3u);
}

TEST_F(Apply, ExecutableModeDoesNotDependOnTheUmask) {
  const mode_t old = ::umask(0077);
  stage_set(3);
  auto o = apply_offline(dir, keys, exe);
  ::umask(old);
  as<apply::Installed>(o);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Apply, ALandingThatFailsPutsTheOldBinaryBack) {
  stage_set(3);
  platform::fs::ReplaceFaultsScope scope({.rename_hook = [this](const std::filesystem::path&,
                                                                const std::filesystem::path& to, int) {
    return to == exe ? EROFS : 0;
  }});
  auto o = apply_offline(dir, keys, exe);
  EXPECT_TRUE(as<apply::Failed>(o).text.starts_with("land new binary (rolled back): ")) << as<apply::Failed>(o).text;
  EXPECT_EQ(slurp(exe), "old binary");
  EXPECT_FALSE(std::filesystem::exists(rollback_path(exe, 3)));
  EXPECT_FALSE(read_applied_state(dir));
}

TEST_F(Apply, NoBrokerLeavesTheBinaryUntouched) {
  stage_set(3);
  const auto before = snapshot();
  auto o = apply_via_broker(dir, keys, exe, "qel-daemon-broker-nobody-listens.sock");
  EXPECT_TRUE(as<apply::Failed>(o).text.starts_with("broker connect: ")) << as<apply::Failed>(o).text;
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(restart_brain_in_place("qel-daemon-broker-nobody-listens.sock").error().starts_with("broker connect: "));
}

TEST(RollbackPath, NamelessExecutable) {
  EXPECT_EQ(rollback_path("/opt/qel/qel", 42), Path("/opt/qel/qel.old-42"));
  EXPECT_EQ(rollback_path("/opt/qel/", 42), Path("/opt/qel/qel-binary.old-42"));
}

}  // namespace
}  // namespace qel::client::selfupdate

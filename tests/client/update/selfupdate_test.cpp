#include "client/update/selfupdate.hpp"

#include <gtest/gtest.h>

#include "client/update/update_verify.hpp"
#include "support/files.hpp"
#include "support/release_signer.hpp"
#include "support/temp_home.hpp"

namespace qel::client::selfupdate {
namespace {
namespace selfupdate_test {

using test::put;
using test::slurp;

constexpr auto kPlatform = update_verify::platform_key;

struct Staging : ::testing::Test {
  test::TempDir tmp{"qel-stage"};
  Path dir = tmp.path() / "releases";
  test::ReleaseSigner signer;
  bool exists(const Path& p) const { return std::filesystem::exists(p); }
};

TEST_F(Staging, SingleAndSetReplaceEachOthersBinaries) {
  const std::string single_meta = test::single_metadata(signer.key_id, 4, "one");
  wire::SignedRelease single{single_meta, signer.sign_hex(single_meta)};
  put(dir / "platform.json", R"({"platform":"x"})");
  put(dir / "artifacts" / "old.bin", "old");
  ASSERT_TRUE(stage_single_release(dir, single, "one"));
  EXPECT_FALSE(exists(dir / "artifacts"));
  EXPECT_FALSE(exists(dir / "platform.json"));
  EXPECT_EQ(slurp(dir / "artifact.bin"), "one");
  EXPECT_EQ(slurp(dir / "release.json"), single.to_pretty_json());
  auto staged = read_staged_release(dir);
  ASSERT_TRUE(staged && std::holds_alternative<StagedSingle>(*staged));
  EXPECT_EQ(std::get<StagedSingle>(*staged).release, single);
  EXPECT_EQ(*read_staged_artifact(dir, "any-platform"), "one");
  EXPECT_EQ(staged_artifact_digest(dir, 4), crypto::hashing::sha256_hex("one"));
  EXPECT_EQ(staged_artifact_digest(dir, 5), std::nullopt);

  const std::string set_meta = test::set_metadata(signer.key_id, 5, kPlatform, "two");
  wire::SignedUpdateSet set{set_meta, signer.sign_hex(set_meta)};
  put(dir / "platform.json", R"({"platform":"x"})");
  ASSERT_TRUE(stage_update_set(dir, set, {{std::string(kPlatform), "two"}}));
  EXPECT_FALSE(exists(dir / "artifact.bin"));
  EXPECT_FALSE(exists(dir / "platform.json"));
  staged = read_staged_release(dir);
  ASSERT_TRUE(staged && std::holds_alternative<StagedSet>(*staged));
  EXPECT_EQ(*read_staged_artifact(dir, kPlatform), "two");
  EXPECT_FALSE(read_staged_artifact(dir, "other-platform"));
  EXPECT_EQ(staged_release_version(dir), 5u);
  EXPECT_EQ(staged_release_channel(dir), "stable");
  EXPECT_EQ(staged_product_version(std::get<StagedSet>(*staged).release), "0.5.0");
  EXPECT_EQ(staged_artifact_digest(dir, 5), crypto::hashing::sha256_hex("two"));
}

TEST_F(Staging, ClassificationGoesByFilePresence) {
  // A set listing two platforms with only ours present is staged.
  const std::string two =
      R"({"version":1,"channel":"stable","expires_at_ms":1,"key_id":"k","artifacts":{"a-other":{"artifact_sha256":"a","brain_ipc_version":1,"broker_resource_abi":1},")" +
      std::string(kPlatform) + R"(":{"artifact_sha256":"a","brain_ipc_version":1,"broker_resource_abi":1}}})";
  put(dir / "release.json", wire::SignedRelease{two, "00"}.to_pretty_json());
  EXPECT_FALSE(read_staged_release(dir));
  put(staged_artifact_path(dir, kPlatform), "bin");
  EXPECT_TRUE(read_staged_release(dir) && std::holds_alternative<StagedSet>(*read_staged_release(dir)));

  // A single without artifact.bin, and an envelope without its signature, are nothing.
  put(dir / "release.json", wire::SignedRelease{"{}", "00"}.to_pretty_json());
  EXPECT_FALSE(read_staged_release(dir));
  auto r = read_staged_artifact(dir, kPlatform);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no complete staged update");
  put(dir / "artifact.bin", "x");
  put(dir / "release.json", R"({"metadata_json":"{}"})");
  EXPECT_FALSE(read_staged_release(dir));
  EXPECT_EQ(staged_artifact_path(dir, "a/b:c"), dir / "artifacts" / "a_b_c.bin");
}

TEST_F(Staging, ApplyRecordsReadBackOrAsNothing) {
  ASSERT_TRUE(write_applied_version(dir, 7));
  EXPECT_EQ(slurp(dir / "applied.json"), R"({"version":7})");
  EXPECT_EQ(read_applied_version(dir), 7u);
  ASSERT_TRUE(write_last_outcome(dir, "rolled-back:7"));
  EXPECT_EQ(slurp(dir / "last-outcome.json"), R"({"outcome":"rolled-back:7"})");
  EXPECT_EQ(read_last_outcome(dir), "rolled-back:7");
  wire::AppliedRecord pending{wire::applied::AppliedPending{8, "/x/qel.old-8", 5, std::nullopt}};
  ASSERT_TRUE(write_applied_state(dir, pending));
  EXPECT_EQ(read_applied_state(dir), pending);

  struct Case {
    const char* file;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{"applied.json", R"({"version":-1})"},
                                         {"applied.json", R"({"version":"7"})"},
                                         {"applied.json", R"({"version":1.5})"},
                                         {"last-outcome.json", R"({"outcome":5})"},
                                         {"applied-state.json", R"({"phase":"quarantined","version":1})"},
                                         {"applied-state.json", R"({"phase":"applied"})"},
                                         {"platform.json", R"({"platform":1})"}}) {
    put(dir / c.file, c.text);
    EXPECT_FALSE(read_applied_version(dir) && std::string(c.file) == "applied.json") << c.text;
    EXPECT_FALSE(read_last_outcome(dir) && std::string(c.file) == "last-outcome.json") << c.text;
    EXPECT_FALSE(read_applied_state(dir) && std::string(c.file) == "applied-state.json") << c.text;
    EXPECT_FALSE(read_staged_platform(dir)) << c.text;
  }
  wire::SignedRelease empties{R"({"channel":"","product_version":""})", ""};
  EXPECT_EQ(metadata_channel(empties), "");
  EXPECT_EQ(staged_product_version(empties), std::nullopt);
  EXPECT_EQ(metadata_version(empties), std::nullopt);
}

TEST_F(Staging, FailedSetStagingKeepsThePreviousReleaseJson) {
  const std::string meta = test::single_metadata(signer.key_id, 4, "one");
  wire::SignedRelease single{meta, signer.sign_hex(meta)};
  ASSERT_TRUE(stage_single_release(dir, single, "one"));
  // A directory where a platform's file must go makes that write fail.
  std::filesystem::create_directories(staged_artifact_path(dir, kPlatform));
  const std::string set_meta = test::set_metadata(signer.key_id, 5, kPlatform, "two");
  EXPECT_FALSE(stage_update_set(dir, {set_meta, signer.sign_hex(set_meta)}, {{std::string(kPlatform), "two"}}));
  EXPECT_EQ(slurp(dir / "release.json"), single.to_pretty_json());
}

}  // namespace selfupdate_test
}  // namespace
}  // namespace qel::client::selfupdate

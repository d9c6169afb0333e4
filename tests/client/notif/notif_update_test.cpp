/*
 * Covers how update notices are read, posted and taken back. Version text is parsed into triplets,
 * and those decide whether an old notice without a key, or the notice about a staged release, is
 * already covered by the running program. The store tests post through the real posting functions,
 * run one of the retiring or dismissing functions, and then look at the row's dismissed flag.
 * Posting a notice with the same coalesce key also dismisses the one before it.
 */
#include "client/notif/notif_update.hpp"

#include <gtest/gtest.h>

#include "client/update/selfupdate.hpp"
#include "client/update/update_verify.hpp"
#include "store/perch/perch.hpp"
#include "support/env.hpp"
#include "support/release_signer.hpp"
#include "support/temp_home.hpp"

namespace qel::client::notif {
namespace {
namespace notif_update_test {

namespace ns = store::notif_store;

// Missing parts count as zero and parts after the third are ignored, but a part that is present
// and empty fails: "3" is 3.0.0 while "1." is nothing. Surrounding spaces, repeated leading v's
// and a plus sign are accepted. The largest 64-bit value parses and one more is rejected rather
// than wrapped.
TEST(UpdateNotices, VersionsParseAsTriplets) {
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"v1.2", Version{1, 2, 0}},
      {"vv1.2", Version{1, 2, 0}},
      {"  3  ", Version{3, 0, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"18446744073709551615", Version{18446744073709551615ull, 0, 0}},
      {"1..3", std::nullopt},
      {"1.x.3", std::nullopt},
      {"-1.0", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"+.1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

// A word needs a dot to qualify, so "12" and the v12 and v11 of a rollback text are passed over.
// Brackets and commas around the word are stripped but a leading v is kept, and the Unicode space
// U+3000 ends a word like a tab does. The test is looser than parse_version: "v.5" is returned
// although an empty part does not parse.
TEST(UpdateNotices, AdvertisedVersionIsTheFirstVersionLikeWord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {update_staged_body("0.68.2"), "0.68.2"},
      {"see (v0.69.0), then 0.70.0", "v0.69.0"},
      {"release 12 is here", std::nullopt},
      {rollback_body(12, 11, "nodeA"), std::nullopt},
      {"odd 1.x then 2.0", "2.0"},
      {"tab\tv.5\u3000next", "v.5"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(advertised_version(body), want) << body;
}

class UpdateNoticeStore : public ::testing::Test {
 protected:
  // The store is opened after home_ exists. It is held in an optional because opening can fail,
  // and a fatal failure here keeps the test body from running.
  void SetUp() override {
    auto db = ns::open_db();
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
    epoch_ = store::epoch::load();
    vunery_ = store::perch::vunery_dir();
  }
  // Stores a row without delivering it and without a coalesce key, which is the shape the legacy
  // cleanup looks for. Returns an empty id if posting fails.
  std::string put(std::string from, std::string kind, std::string body) {
    ns::NewNotif draft;
    draft.subnet = "ops";
    draft.kind = std::move(kind);
    draft.from_id = std::move(from);
    draft.body = std::move(body);
    auto r = ns::post_unaddressed(*db_, "P", epoch_, draft);
    EXPECT_TRUE(r);
    return r ? r->notif_id : "";
  }
  bool dismissed(const std::string& id) { return ns::get(*db_, id).value()->dismissed; }

  // Declared before db_, so on teardown the store is closed before the temp home goes away.
  test::TempHome home_;
  std::optional<ns::NotifStore> db_;
  store::epoch::EpochCounter epoch_;
  std::filesystem::path vunery_;
  store::SubnetVisibility ctx_;
};

// With 0.69.0 running, the notices for 0.68.2 and v0.69.0 are covered, as an equal version counts,
// and 0.70.0 is not. The rollback text advertises no version, and the stranger's 0.1.0 is lower
// but does not come from qel-update, so both stay.
TEST_F(UpdateNoticeStore, LegacyRowsRetireWhenTheRunningVersionCoversThem) {
  auto older = put("qel-update", "consent", update_staged_body("0.68.2"));
  auto newer = put("qel-update", "consent", update_staged_body("0.70.0"));
  auto same = put("qel-update", "consent", "now v0.69.0, apply it");
  auto rollback = put("qel-update", "rollback", rollback_body(12, 11, "nodeA"));
  auto stranger = put("someone", "agent", "0.1.0 is old");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(retire_legacy_update_rows(*db_, "ops", "0.69.0"), 2u);
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(dismissed(older));
  EXPECT_TRUE(dismissed(same));
  for (const auto& id : {newer, rollback, stranger}) EXPECT_FALSE(dismissed(id)) << id;
  EXPECT_NE(err.find("NOTIF_UPDATE_RETIRE:" + same + ": advertised v0.69.0 <= running 0.69.0 (keyless legacy row)"),
            std::string::npos)
      << err;
  // Already dismissed rows are not counted again.
  EXPECT_EQ(retire_legacy_update_rows(*db_, "ops", "0.69.0"), 0u);
}

// The staged number is compared with the applied one first: 12 against 12 is already applied,
// whatever its product version. Only a newer release is then judged by its product version against
// the running 0.69.0. When nothing is staged, or the product version is missing, empty or
// unparsable, the notice is kept.
TEST_F(UpdateNoticeStore, StagedNoticeStaysOnlyWhileTheStagedReleaseIsNewAndUncovered) {
  struct Case {
    const char* what;
    StagedReleaseView staged;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing staged", {std::nullopt, 12, std::nullopt}, true},
      {"staged already applied", {12, 12, "0.70.0"}, false},
      {"newer, product newer than running", {13, 12, "0.70.0"}, true},
      {"newer, product covered by running", {13, 12, "0.69.0"}, false},
      {"newer, no product version", {13, 12, std::nullopt}, true},
      {"newer, empty product version", {13, 12, ""}, true},
      {"newer, unparsable product version", {13, 12, "next"}, true},
  };
  const AnnounceContext announce;
  for (const auto& c : cases) {
    // Posted anew for each case, because the case before may have dismissed its notice.
    auto posted = post_update_staged(&announce, "v0.70.0", *db_, "P", epoch_, "ops", ctx_, vunery_, 1);
    ASSERT_TRUE(posted) << posted.error();
    const auto& row = std::get<PostedNotif>(*posted).row;
    EXPECT_EQ(row.kind, "consent");
    EXPECT_EQ(row.from_id, "qel-update");
    EXPECT_EQ(row.scope, store::NotifScope::Node);
    EXPECT_EQ(row.coalesce_key, std::optional<std::string>("qel-core:update-staged"));
    retire_stale_update_staged(c.staged, *db_, "ops", "0.69.0");
    EXPECT_EQ(!dismissed(row.notif_id), c.kept) << c.what;
  }
  // Each post replaced the one before it.
  std::size_t active = 0;
  const auto rows = ns::list_active(*db_, "ops").value();
  for (const auto& r : rows) active += r.kind == "consent";
  // All the posts share one coalesce key, so seven rounds leave at most one active consent row.
  EXPECT_LE(active, 1u);
}

TEST_F(UpdateNoticeStore, TheStagingDirectoryDecidesWhetherTheStagedNoticeStays) {
  namespace su = client::selfupdate;
  const auto dir = home_.path() / "releases";
  test::ReleaseSigner signer;
  const AnnounceContext announce;
  // Posts a fresh notice, lets the directory decide, and reports whether the notice survived.
  // Unlike the overload used above, this one is given no running version, so this build's own
  // version is what counts.
  auto staged_notice_kept = [&] {
    auto posted = post_update_staged(&announce, "0.70.0", *db_, "P", epoch_, "ops", ctx_, vunery_, 1);
    EXPECT_TRUE(posted);
    retire_stale_update_staged(dir, *db_, "ops");
    return !dismissed(std::get<PostedNotif>(*posted).row.notif_id);
  };
  EXPECT_TRUE(staged_notice_kept()) << "nothing staged";

  auto stage_set = [&](std::uint64_t version) {
    const auto meta = test::set_metadata(signer.key_id, version, client::update_verify::platform_key, "bin");
    ASSERT_TRUE(su::stage_update_set(dir, wire::SignedUpdateSet{meta, signer.sign_hex(meta)},
                                     {{std::string(client::update_verify::platform_key), "bin"}}));
  };
  // Sets the baseline: staged releases must be above 12 to count as new.
  ASSERT_TRUE(su::write_applied_version(dir, 12));
  stage_set(70);  // product 0.70.0, newer than this build
  EXPECT_EQ(read_staged_view(dir).product_version, std::optional<std::string>("0.70.0"));
  EXPECT_TRUE(staged_notice_kept());
  // Index 1 is the minor number, and the test metadata turns a release number n into product
  // 0.n.0. A 0.69.0 build would thus stage 69, which is above the applied 12, so it is the product
  // version 0.69.0 that makes the notice go.
  stage_set(std::uint64_t(parse_version(proto::program_version).value()[1]));  // this build's own product version
  EXPECT_FALSE(staged_notice_kept());

  const auto single = test::single_metadata(signer.key_id, 13, "bin");
  // A single release takes the place of the staged set and names no product version. 13 is above
  // 12, so the notice stays until 13 itself is recorded as applied.
  ASSERT_TRUE(su::stage_single_release(dir, wire::SignedRelease{single, signer.sign_hex(single)}, "bin"));
  EXPECT_TRUE(staged_notice_kept()) << "no product version";
  ASSERT_TRUE(su::write_applied_version(dir, 13));
  EXPECT_FALSE(staged_notice_kept()) << "already applied";
}

// A release promoted on this node (B) answers B's own update prompts; the rollback
// notice A posted of its own failed trial, which reached B, is A's to see to.
TEST_F(UpdateNoticeStore, APromotedReleaseDismissesOnlyThisNodesOwnPrompts) {
  // Producers A and B write into one store here, as if A's row had been replicated. The dismissal
  // is called for B, so who produced a row has to decide.
  auto from_a = post_rollback(12, 11, "nodeA", *db_, "A", epoch_, "ops", ctx_, vunery_, 1);
  ASSERT_TRUE(from_a) << from_a.error();
  const AnnounceContext announce;
  auto staged = post_update_staged(&announce, "v0.70.0", *db_, "B", epoch_, "ops", ctx_, vunery_, 1);
  ASSERT_TRUE(staged) << staged.error();
  const auto staged_id = std::get<PostedNotif>(*staged).row.notif_id;
  ASSERT_TRUE(dismiss_answered_update_notices(*db_, "ops", "B"));
  EXPECT_TRUE(dismissed(staged_id));
  EXPECT_FALSE(dismissed(from_a->row.notif_id));

  // B's own rollback notice is dismissed, which shows that A's was spared because of its producer
  // and not because of its kind.
  auto own = post_rollback(13, 12, "nodeB", *db_, "B", epoch_, "ops", ctx_, vunery_, 1);
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(dismiss_answered_update_notices(*db_, "ops", "B"));
  EXPECT_TRUE(dismissed(own->row.notif_id));
}

TEST_F(UpdateNoticeStore, NoticesCarryTheirTextsAndCoalesce) {
  // Without an announce context nothing is posted, and that is reported as a normal result, not an
  // error.
  EXPECT_TRUE(std::holds_alternative<NotPosted>(
      post_update_staged(nullptr, "0.70.0", *db_, "P", epoch_, "ops", ctx_, vunery_, 1).value()));
  EXPECT_TRUE(ns::list_all(*db_, "ops").value().empty());

  auto first = post_rollback(12, 11, "nodeA", *db_, "P", epoch_, "ops", ctx_, vunery_, 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->row.body,
            "update v12 failed to come up on nodeA — rolled back to v11, quarantined\n"
            "the daemon there is healthy on the previous version (auto-rollback)");
  EXPECT_EQ(first->row.kind, "rollback");
  // Subnet-wide, so it replicates to the nodes that may hold the same release.
  EXPECT_EQ(first->row.scope, store::NotifScope::Subnet);
  auto second = post_rollback(13, 11, "nodeA", *db_, "P", epoch_, "ops", ctx_, vunery_, 1);
  ASSERT_TRUE(second);
  // The version differs, 13 after 12, yet the newer rollback notice still replaces the older one.
  EXPECT_TRUE(dismissed(first->row.notif_id));
  // No endpoint is perched in this fixture, so the row is stored and has no target.
  EXPECT_TRUE(std::holds_alternative<NoTarget>(second->outcome));

  auto notice = post_subnet_notice(*db_, "P", epoch_, "ops", "agent", "me@n", "hi", ctx_, vunery_, 1);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->row.scope, store::NotifScope::Subnet);
  // With no key and no expiry, a plain subnet notice is neither replaced by a later one nor timed
  // out.
  EXPECT_FALSE(notice->row.coalesce_key);
  EXPECT_FALSE(notice->row.expires_ms);
  // The changelog link follows the release repository setting.
  qel::test::EnvGuard env;
  // The body reads the setting when it is built, so the variable has to be set before the call.
  env.set("QEL_INSTALL_REPO", "me/rel");
  EXPECT_EQ(update_staged_body("0.70.0"),
            "A qel-core update 0.70.0 is available.\nThe changelog can be viewed at: "
            "https://github.com/me/rel/releases\nRun qel update apply to install.");
}

}  // namespace notif_update_test
}  // namespace
}  // namespace qel::client::notif

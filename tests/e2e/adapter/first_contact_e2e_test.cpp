// What a new user meets first on a brand-new state home: the first send mints the
// node's access baseline quietly (there were no rules to lose), while a store that
// goes missing from a home that already had one still draws the warning; and the
// hints on the way name commands that answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGone = "If this node had access rules, they are GONE";

}  // namespace

TEST(FirstContact, AFreshHomeMintsItsBaselineQuietly) {
  qel::e2e::AdapterHome h("qel-first");
  ASSERT_TRUE(h.t.made());
  auto first = h.qel({"send", "ghost"}, std::string("hi"));
  EXPECT_EQ(first.err.find(kGone), std::string::npos) << first.err;
  EXPECT_TRUE(fs::exists(h.t.home / "identity" / "trust" / "access.json"));

  // The home existed before this process: a missing store may be a wipe.
  fs::remove(h.t.home / "identity" / "trust" / "access.json");
  auto wiped = h.qel({"send", "ghost"}, std::string("hi"));
  EXPECT_NE(wiped.err.find(std::string("ACCESS_STORE_MINTED ") + (h.t.home / "identity" / "trust" / "access.json").string()),
            std::string::npos)
      << wiped.err;
  EXPECT_NE(wiped.err.find(kGone), std::string::npos) << wiped.err;
}

TEST(FirstContact, AHomeThatLostItsIdentityButKeptItsStateWarns) {
  qel::e2e::AdapterHome h("qel-first");
  ASSERT_TRUE(h.t.made());
  ASSERT_EQ(h.qel({"send", "ghost"}, std::string("hi")).err.find(kGone), std::string::npos);
  ASSERT_TRUE(fs::exists(h.t.home / "identity"));
  // The whole identity directory goes while the rest of the home stays, with nothing
  // of this home left running to write into it meanwhile.
  h.t.sweep();
  fs::remove_all(h.t.home / "identity");
  auto wiped = h.qel({"send", "ghost"}, std::string("hi"));
  EXPECT_NE(wiped.err.find(kGone), std::string::npos) << wiped.err;
}

TEST(FirstContact, RegisteringAnAdapterFirstLeavesTheHomeNew) {
  qel::e2e::AdapterHome h("qel-first");
  ASSERT_TRUE(h.t.made());
  auto added = h.qel({"adapter", "add", (qel::e2e::repo_root() / "adapters" / "bash").string()});
  ASSERT_EQ(added.code, 0) << added.err;
  auto first = h.qel({"send", "ghost"}, std::string("hi"));
  EXPECT_EQ(first.err.find(kGone), std::string::npos) << first.err;
}

TEST(FirstContact, TheNoAdapterHintNamesACommandThatAnswers) {
  qel::e2e::AdapterHome h("qel-first");
  ASSERT_TRUE(h.t.made());
  auto created = h.qel({"endpoint", "create", "alpha"});
  EXPECT_EQ(created.code, 2);
  EXPECT_EQ(created.err, "NO_HARNESS_ADAPTER:alpha: this node has no registered harness adapter to run a session under "
                         "(qel adapter list)\n");
  auto hinted = h.qel({"adapter", "list"});
  EXPECT_EQ(hinted.code, 0);
  EXPECT_EQ(hinted.out, "no adapters registered\n");
  EXPECT_EQ(hinted.err.find("NOT_PROVIDED"), std::string::npos);
}

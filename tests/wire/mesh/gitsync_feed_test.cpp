#include "platform/result.hpp"
#include "wire/mesh/gitsync_feed.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qel::wire {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  std::vector<std::string> local_branches;
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::vector<std::string>> pulls;
  std::uint64_t epoch = 41;

  Fixture() {
    dir = fs::temp_directory_path() / ("qel-gitsync-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir / "identity");
  }
  ~Fixture() { fs::remove_all(dir); }

  SyncPullFeed feed() {
    return SyncPullFeed(
        {dir / "context", dir / "scratch" / "pump", dir / "identity" / "sync-pull-now"},
        std::chrono::seconds(30),
        [](const fs::path&) -> qel::Result<void, std::string> { return {}; },
        [this](const fs::path& repo) -> qel::Result<std::vector<std::string>, std::string> {
          EXPECT_EQ(repo, dir / "context" / ".seed.git");
          return local_branches;
        },
        [this](const std::string& peer, const std::string& result) {
          reports.emplace_back(peer, result);
        });
  }

  SyncPullPass pass(std::vector<std::string> live_in, std::vector<std::string> heard = {}) {
    SyncPullPass p;
    p.rules = {{"lab", false}, {"home", true}};
    p.peer_is_live_member = [live_in](const std::string& s) {
      return std::find(live_in.begin(), live_in.end(), s) != live_in.end();
    };
    p.visible = [](const std::string&, bool, std::string_view name) { return name != "secret"; };
    p.heard_names = [heard] { return heard; };
    p.advance_epoch = [this]() -> qel::Result<std::uint64_t, std::string> { return ++epoch; };
    p.pull = [this](const std::vector<std::string>& b, std::uint64_t op, const fs::path&,
                    const fs::path& scratch) -> qel::Result<std::string, std::string> {
      EXPECT_EQ(scratch, dir / "scratch" / "pump");
      pulls.push_back(b);
      return "pulled op " + std::to_string(op);
    };
    return p;
  }
};

TEST(SyncPullFeed, NothingToPullEndsAtOnce) {
  Fixture f;
  auto feed = f.feed();
  EXPECT_TRUE(feed.run(f.pass({"lab"}), "peer"));
  EXPECT_TRUE(f.pulls.empty());
  EXPECT_TRUE(f.reports.empty());
  EXPECT_EQ(f.epoch, 41u);  // no epoch spent
}

TEST(SyncPullFeed, VisibilityAndHeardNamesDecideTheBranchList) {
  Fixture f;
  f.local_branches = {"p-notes", "a-bob", "x", "main", "a-secret"};
  auto feed = f.feed();
  ASSERT_TRUE(feed.run(f.pass({"lab"}, {"zed", "bob", "secret"}), "peer-1"));
  ASSERT_EQ(f.pulls.size(), 1u);
  // a-bob stays at its local place; heard names follow in key order
  EXPECT_EQ(f.pulls[0], (std::vector<std::string>{"p-notes", "a-bob", "a-zed"}));
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0], (std::pair<std::string, std::string>{"peer-1", "pulled op 42"}));
}

TEST(SyncPullFeed, NotALiveMemberSeesNothing) {
  Fixture f;
  f.local_branches = {"p-notes", "a-bob"};
  auto feed = f.feed();
  ASSERT_TRUE(feed.run(f.pass({}), "peer"));
  EXPECT_TRUE(f.pulls.empty());
}

TEST(SyncPullFeed, FailuresEndTheRunWithoutReport) {
  Fixture f;
  f.local_branches = {"p-notes"};
  auto feed = f.feed();
  auto p = f.pass({"lab"});
  p.advance_epoch = []() -> qel::Result<std::uint64_t, std::string> {
    return std::unexpected("epoch write failed");
  };
  auto r = feed.run(p, "peer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "epoch write failed");
  EXPECT_TRUE(f.reports.empty());
  EXPECT_TRUE(f.pulls.empty());
}

TEST(SyncPullFeed, MarkerIsTakenOnce) {
  Fixture f;
  auto feed = f.feed();
  EXPECT_FALSE(feed.pull_requested());
  std::ofstream(f.dir / "identity" / "sync-pull-now") << "";
  EXPECT_TRUE(feed.pull_requested());
  EXPECT_FALSE(feed.pull_requested());
  EXPECT_EQ(feed.period(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace qel::wire

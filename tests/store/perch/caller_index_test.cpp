// The index of which perches name a process or a session, and how it keeps in step.
#include "store/perch/caller_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/flock.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch_rename.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
namespace ci = caller_index;
using ci::Rel;
using qel::test::put;
using qel::test::slurp;
using Names = std::vector<std::string>;

// The vunery as an hour after its last change, so that a build may trust its stamp.
void settle(const fs::path& vunery) {
  struct timespec t[2] {};
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, vunery.c_str(), t, 0), 0);
}

class CallerIndex : public ::testing::Test {
 protected:
  fs::path vunery() const { return home_.path() / "vunery"; }
  // A record written as the store writes it.
  fs::path record(const fs::path& rel, std::uint32_t pid, std::optional<std::uint32_t> parent, std::string session) {
    auto dir = vunery() / rel;
    fs::create_directories(dir);
    auto rec = InfoJson::make(rel.filename().string(), "0", pid, std::move(session), "live_agent");
    rec.parent_pid = parent;
    EXPECT_TRUE(info_json::write(dir, rec));
    return dir;
  }
  void build() {
    settle(vunery());
    ASSERT_TRUE(ci::rebuild(home_.path()));
  }
  std::optional<ci::Snapshot> index() const { return ci::Snapshot::open(home_.path()); }
  qel::test::TempHome home_;
};

TEST_F(CallerIndex, FindsEachRecordByItsPidsAndSession) {
  record("alpha", 4194401, 77, "S-a");
  record("beta", 4194401, std::nullopt, "");
  record("gamma", 0, std::nullopt, "S w/1 % \"q\"");
  record("alpha/nested/alpha-w1", 4194402, std::nullopt, "S-w");
  record("b\xff" "ad", 4194403, std::nullopt, "S-odd");
  put(vunery() / "torn" / "info.json", "{\"id\":\"torn\",\"pid\":4194404");
  build();
  auto i = index();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->by_pid(4194401), (Names{"alpha", "beta"}));  // in listing order
  EXPECT_EQ(i->by_pid(77), (Names{"alpha"}));  // a parent_pid
  EXPECT_EQ(i->by_pid(4194402), Names{});  // nested perches are not found by pid
  EXPECT_EQ(i->by_pid(4194403), (Names{"b\xff" "ad"}));
  EXPECT_EQ(i->by_pid(4194404), Names{});  // a record that does not parse holds nothing
  EXPECT_EQ(i->by_pid(0), Names{});
  EXPECT_EQ(i->by_session("S-a"), (std::vector<Rel>{{"alpha", std::nullopt}}));
  EXPECT_EQ(i->by_session("S-w"), (std::vector<Rel>{{"alpha", "alpha-w1"}}));
  EXPECT_EQ(i->by_session("S w/1 % \"q\""), (std::vector<Rel>{{"gamma", std::nullopt}}));
  EXPECT_EQ(i->by_session("S"), std::vector<Rel>{});
  EXPECT_EQ(i->by_session(""), std::vector<Rel>{});
}

TEST_F(CallerIndex, FollowsTheStoresWritesAndNoticesPerchesMadeMovedOrRemoved) {
  auto alpha = record("alpha", 4194401, std::nullopt, "S-a");
  record("beta", 4194402, std::nullopt, "S-b");
  build();

  // A record whose keys change: its lines follow, and the index stays current.
  auto rec = *info_json::read(alpha);
  rec.pid = 4194409u;
  rec.session_id = "S-a2";
  ASSERT_TRUE(info_json::write(alpha, rec));
  ASSERT_TRUE(index());
  EXPECT_EQ(index()->by_pid(4194409), (Names{"alpha"}));
  EXPECT_EQ(index()->by_pid(4194401), Names{});
  EXPECT_EQ(index()->by_session("S-a2"), (std::vector<Rel>{{"alpha", std::nullopt}}));
  EXPECT_EQ(index()->by_session("S-a"), std::vector<Rel>{});
  // A nested perch made by the store is indexed by its session.
  record("alpha/nested/alpha-w1", 4194406, std::nullopt, "S-w");
  ASSERT_TRUE(index());
  EXPECT_EQ(index()->by_session("S-w"), (std::vector<Rel>{{"alpha", "alpha-w1"}}));

  // A change that leaves the keys as they were does not touch the index.
  const std::string before = slurp(ci::index_path(home_.path()));
  ASSERT_TRUE(info_json::set_status(alpha, "offline"));
  EXPECT_EQ(slurp(ci::index_path(home_.path())), before);

  // A file made beside the perches (a store's journal) leaves them as they were.
  put(vunery() / ".registry-wal", "");
  EXPECT_TRUE(index());

  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint32_t pid;
    Names found;
  };
  const std::vector<Step> steps = {
      {"a perch made", [&] { record("delta", 4194405, std::nullopt, ""); }, 4194405, {"delta"}},
      {"a perch renamed",
       [&] { ASSERT_EQ(perch::rename_endpoint(vunery(), "alpha", "omega").kind, perch::PerchRenameOutcome::Kind::Done); },
       4194409, {"omega"}},
      {"a perch removed", [&] { fs::remove_all(vunery() / "beta"); }, 4194402, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_FALSE(index()) << "the index is no longer current";
    build();
    ASSERT_TRUE(index());
    EXPECT_EQ(index()->by_pid(s.pid), s.found);
  }
  EXPECT_EQ(index()->by_session("S-w"), (std::vector<Rel>{{"omega", "omega-w1"}}));
}

TEST_F(CallerIndex, BuiltOnlyOnceTheVuneryHasHeldStillAndAgainAfterMarkedStale) {
  record("alpha", 4194401, std::nullopt, "");
  // Stamped again at once: on a loaded machine the record alone may lie a second back.
  fs::last_write_time(vunery(), fs::file_time_type::clock::now());
  EXPECT_FALSE(ci::rebuild(home_.path())) << "a change made just now could go unseen by the stamp";
  EXPECT_FALSE(fs::exists(ci::index_path(home_.path())));
  build();
  ASSERT_TRUE(index());
  ci::mark_stale(home_.path());
  EXPECT_FALSE(index());
  EXPECT_TRUE(ci::rebuild(home_.path()));
  EXPECT_TRUE(index());
  // A file that is not this build's index is built over.
  put(ci::index_path(home_.path()), "something else\n");
  EXPECT_FALSE(index());
  EXPECT_TRUE(ci::rebuild(home_.path()));
  EXPECT_EQ(index()->by_pid(4194401), (Names{"alpha"}));
}

TEST_F(CallerIndex, AWriterThatCannotHaveTheLockDropsTheIndex) {
  auto alpha = record("alpha", 4194401, std::nullopt, "");
  build();
  auto held = platform::FileLock::acquire(home_.path() / ".callers.lock", platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  auto rec = *info_json::read(alpha);
  rec.pid = 4194409u;
  ASSERT_TRUE(info_json::write(alpha, rec));
  EXPECT_FALSE(fs::exists(ci::index_path(home_.path()))) << "no reader may trust an index that missed a change";
}

TEST(CallerIndexPlace, WhereARecordDirectoryStands) {
  struct Case {
    fs::path dir;
    std::optional<ci::Place> want;
  };
  const Case cases[] = {
      {"/h/vunery/a", ci::Place{"/h", {"a", std::nullopt}}},
      {"/h/vunery/a/", ci::Place{"/h", {"a", std::nullopt}}},
      {"/h/vunery/./a", ci::Place{"/h", {"a", std::nullopt}}},
      {"/h/vunery/a/nested/a-w1", ci::Place{"/h", {"a", "a-w1"}}},
      {"vunery/a", ci::Place{"", {"a", std::nullopt}}},
      {"/h/vunery/a/shells/s", std::nullopt},
      {"/h/other/a", std::nullopt},
      {"/h/vunery/../x", std::nullopt},
      {"/h/vunery", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ci::place_of(c.dir);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.dir;
    if (got) {
      EXPECT_EQ(got->home, c.want->home) << c.dir;
      EXPECT_EQ(got->rel, c.want->rel) << c.dir;
    }
  }
}

}  // namespace
}  // namespace qel::store

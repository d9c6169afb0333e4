/*
 * Runs the project index writer against endpoints and repositories built on disk in temporary
 * directories, then reads the published index back through the store. The first test carries one
 * writer through successive passes, so each step depends on the cache and index left by the one
 * before: full build, no change, invalidated endpoints, edited repository. The others cover
 * recovery from an unparsable index, the parsing of numeric settings, and the search for a
 * directory's git marker.
 */
#include "brain/pump/index_writer.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "store/context/invalidation.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/perch/perch.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::brain::projindex {
namespace {

namespace fs = std::filesystem;

// A perch with a record naming `cwd` and a sessions.log with the given cwds, oldest
// first.
void endpoint(const std::string& id, const std::optional<std::string>& cwd, const std::vector<std::string>& sessions) {
  auto dir = store::perch::endpoint_dir(id);
  fs::create_directories(dir);
  store::InfoJson rec;
  rec.id = id;
  rec.cwd = cwd;
  ASSERT_TRUE(store::info_json::write(dir, rec));
  // Stamps and ids count up from 1 in list order, so the last directory given is the newest
  // session.
  int n = 0;
  for (const auto& s : sessions) {
    store::SessionEntry e;
    e.ts = std::to_string(++n);
    e.session_id = "s" + std::to_string(n);
    e.cwd = s;
    ASSERT_TRUE(store::sessions_log::append(dir, e));
  }
}

// Makes the least that counts as a repository here: a directory holding `.git/config`, the same
// file that `git_marker` finds and that a later step appends to.
fs::path project_dir(const fs::path& root, const std::string& name) {
  auto d = root / name;
  fs::create_directories(d / ".git");
  std::ofstream(d / ".git" / "config") << "[core]\n";
  return d;
}

TEST(ProjectIndexWriter, DerivesEachEndpointsProjectAndPublishesOnlyWhenSomethingChanged) {
  qel::test::TempHome home;
  // The repositories sit outside the temporary home, since a session directory under the home is
  // dropped as a candidate.
  qel::test::TempDir work("qel-proj");
  auto red = project_dir(work.path(), "red");
  auto blue = project_dir(work.path(), "blue");
  // Newest session first; a repeated directory is one candidate; the home never counts.
  endpoint("alpha", blue.string(), {red.string(), (home.path() / "x").string(), blue.string(), blue.string()});
  endpoint("beta", red.string(), {});
  endpoint("bare", std::nullopt, {});

  IndexWriter w = open_writer(writer_paths());
  EXPECT_TRUE(w.stats.pending_refresh);
  auto first = rebuild_publish(w, {}, false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->published);
  auto loaded = store::project_index::load();
  ASSERT_TRUE(loaded);
  const auto& alpha = loaded->endpoints.at("alpha");
  // Read newest first, the sessions are blue, blue, home/x, red: the repeat and the home directory
  // fall out, leaving blue then red.
  ASSERT_EQ(alpha.refs.size(), 2u);
  EXPECT_EQ(alpha.refs[0].dir, blue.string());
  EXPECT_EQ(alpha.refs[0].source, std::optional<std::string>("session-cwd"));
  EXPECT_EQ(alpha.refs[1].dir, red.string());
  EXPECT_EQ(alpha.source, std::optional<std::string>("session-cwd"));
  // With no sessions logged, beta falls back to the directory in its own record. Its project id
  // still equals that of alpha's second ref, because both name red.
  EXPECT_EQ(loaded->endpoints.at("beta").source, std::optional<std::string>("origin-cwd"));
  EXPECT_EQ(loaded->endpoints.at("beta").project_id, alpha.refs[1].id);
  const auto& bare = loaded->endpoints.at("bare");
  EXPECT_FALSE(bare.project_id);
  EXPECT_TRUE(bare.refs.empty());
  EXPECT_EQ(loaded->cwds.size(), 2u);
  EXPECT_EQ(w.stats.cwd_cache_misses, 2u);  // red and blue, once each
  EXPECT_FALSE(w.stats.pending_refresh);
  EXPECT_EQ(w.stats.endpoints, 3u);
  EXPECT_EQ(w.stats.projects, 2u);
  auto stats = client::load_index_writer_stats(w.paths.stats_file);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, w.stats);

  // Nothing changed: no rewrite.
  auto second = rebuild_publish(w, {}, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->unchanged);
  EXPECT_FALSE(second->published);

  // An endpoint invalidation derives that one again from the cache; a gone one leaves.
  fs::remove_all(store::perch::endpoint_dir("bare"));
  // The batch names one endpoint that still exists and one whose directory was just removed; alpha
  // is in neither group and must survive the partial pass.
  InvalidationBatch batch;
  batch.endpoints = {"beta", "bare"};
  auto third = rebuild_publish(w, batch, false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->published);
  EXPECT_EQ(third->counters.derivations, 0u);  // the cache held red
  loaded = store::project_index::load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->endpoints.contains("bare"));
  EXPECT_TRUE(loaded->endpoints.contains("alpha"));

  // A touched repository is derived again.
  std::ofstream(red / ".git" / "config", std::ios::app) << "[x]\n";
  batch.endpoints = {"beta"};
  auto fourth = rebuild_publish(w, batch, false);
  ASSERT_TRUE(fourth);
  // Only red is derived again.
  EXPECT_EQ(fourth->counters.derivations, 1u);
}

TEST(ProjectIndexWriter, AnUnreadableIndexIsRepairedAndNumbersFallBack) {
  qel::test::TempHome home;
  fs::create_directories(store::project_index::index_dir());
  std::ofstream(store::project_index::path()) << "{not json";
  IndexWriter w = open_writer(writer_paths());
  // Opening only notes the damage; the rebuild that follows replaces the file and counts the
  // repair, even with an empty batch.
  EXPECT_TRUE(w.repair_pending);
  ASSERT_TRUE(rebuild_publish(w, {}, false));
  EXPECT_EQ(w.stats.repairs, 1u);
  EXPECT_TRUE(store::project_index::load());

  qel::test::EnvGuard env;
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {{"+42", 42}, {"42", 42}, {" 42", 7}, {"42 ", 7}, {"-1", 7}, {"4x", 7}, {"", 7},
               {"18446744073709551616", 7}, {"18446744073709551615", 18446744073709551615ull}};
  // One leading plus is accepted, but spaces, a minus sign, trailing letters and an empty value
  // all give the fallback 7. The largest 64-bit value is kept, and one more gives 7 instead of
  // wrapping to 0.
  for (auto& c : cases) {
    env.set("QEL_TEST_U64", c.value);
    EXPECT_EQ(env_u64("QEL_TEST_U64", 7), c.want) << c.value;
  }
  env.unset("QEL_TEST_U64");
  EXPECT_EQ(env_u64("QEL_TEST_U64", 7), 7u);
}

TEST(ProjectIndexWriter, GitMarkerIsTheNearestConfigOrWorktreeFile) {
  qel::test::TempDir dir("qel-marker");
  auto repo = project_dir(dir.path(), "repo");
  fs::create_directories(repo / "src" / "deep");
  // The search climbs from `deep` through `src` to the repository root.
  EXPECT_EQ(git_marker(repo / "src" / "deep"), std::optional<fs::path>(repo / ".git" / "config"));
  auto linked = dir.path() / "linked";
  fs::create_directories(linked);
  // Here `.git` is a file, so it is itself the marker; the target it names need not exist.
  std::ofstream(linked / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(git_marker(linked), std::optional<fs::path>(linked / ".git"));
}

}  // namespace
}  // namespace qel::brain::projindex

/*
 * Runs the real git through the store's wrapper on repositories in a temporary directory and
 * checks what comes back. Most tests begin with seed(), which leaves a bare repository and a
 * worktree on main with one commit, and go on from there. Many results have two layers, an error
 * for a command that failed and an optional for one that had nothing to give, and the tests keep
 * the two apart. PATH and the lock wait are settings of the whole process, so a guard holds each
 * change to them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "store/context/wtlock.hpp"
#include "store/git/git.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::platform::IoKind;
using qel::test::put;

// googletest builds a new fixture object for each test, so dir_ is never shared and the names
// seed.git and wt can be used again in every test.
class Git : public ::testing::Test {
 protected:
  // A bare repository with a worktree on branch main holding one committed file.
  void seed(const fs::path& repo, const fs::path& wt) {
    // An ASSERT returns from the function it stands in, which is why seed() is void; the test that
    // called it still goes on after a failure here.
    ASSERT_TRUE(git::ensure_bare_repo(repo));
    ASSERT_TRUE(git::ensure_worktree(repo, "main", wt));
    put(wt / "a.txt", "one\n");
    // An empty path list commits whatever changed in the worktree, a new untracked file included.
    // The result needs two checks: c is false on an error, *c is empty when there was nothing to
    // commit.
    auto c = git::commit_paths(repo, wt, {}, "first");
    ASSERT_TRUE(c && *c) << (c ? "" : c.error().text);
  }
  qel::test::TempDir dir_{"qel-git"};
};

TEST_F(Git, RunsWithTheFixedIdentityAndNoPrompt) {
  // An alias that starts with an exclamation mark is a shell command to git, so this one prints
  // the environment that the wrapper gave to git.
  auto r = git::run_with_timeout({"-c", "alias.e=!env", "e"}, dir_.path(), std::nullopt, git::op_limit);
  ASSERT_TRUE(r) << r.error().text;
  // The line feed at the end of each wanted text pins the end of the value: a name that merely
  // began with qel-core would not match.
  for (auto want : {"GIT_TERMINAL_PROMPT=0\n", "GIT_AUTHOR_NAME=qel-core\n", "GIT_COMMITTER_NAME=qel-core\n",
                    "GIT_AUTHOR_EMAIL=qel-core@localhost\n", "GIT_COMMITTER_EMAIL=qel-core@localhost\n"})
    EXPECT_NE(r->out.find(want), std::string::npos) << want;

  const auto repo = dir_.path() / "seed.git", wt = dir_.path() / "wt";
  seed(repo, wt);
  // Author and committer are separate in git and are set by separate variables, so both are read
  // back from the commit.
  auto who = git::run_checked({"log", "-1", "--format=%an <%ae> %cn <%ce> %s"}, wt);
  ASSERT_TRUE(who);
  EXPECT_EQ(git::stdout_text(*who), "qel-core <qel-core@localhost> qel-core <qel-core@localhost> first");
}

TEST_F(Git, GivesUpAtTheLimitNamingTheFirstArgument) {
  // The sleep is ten times the limit, so the command cannot end by itself before the 300 ms are
  // over.
  auto r = git::run_with_timeout({"-C", dir_.path().string(), "-c", "alias.s=!sleep 3", "s"}, std::nullopt,
                                 std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(IoKind::TimedOut));
  EXPECT_EQ(r.error().text, "git -C timed out after 300ms");
}

TEST_F(Git, ExitCodesAndStartFailures) {
  const auto nothing = dir_.path() / "plain";
  fs::create_directories(nothing);
  // Outside a repository git exits with a failure. The three yes/no questions take that as a plain
  // no, while list_branches below reports it as an error.
  EXPECT_EQ(git::has_branch(nothing, "main"), false);
  EXPECT_EQ(git::has_commit(nothing, "HEAD"), false);
  EXPECT_EQ(git::is_ancestor(nothing, "a", "b"), false);
  auto failed = git::list_branches(nothing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("git -C " + nothing.string() +
                                              " for-each-ref --format=%(refname:short) refs/heads/ failed (exit Some(128)): "))
      << failed.error().text;
  EXPECT_NE(failed.error().text.find("not a git repository"), std::string::npos);
  EXPECT_NE(failed.error().text.back(), '\n');  // git's standard error comes trimmed

  qel::test::EnvGuard env{"PATH"};
  // This directory holds no git program, so the search along PATH finds nothing to start. That is
  // a different failure from a git that ran and exited badly, and it must come back as an error.
  env.set("PATH", dir_.path().string());
  auto spawn = git::has_branch(nothing, "main");
  ASSERT_FALSE(spawn) << "a yes/no answer must not hide that git could not start";
  EXPECT_TRUE(spawn.error().is(IoKind::NotFound));
}

TEST_F(Git, OutsideWordsThatGitCouldReadAsOptionsAreRefused) {
  struct Case {
    std::string text;
    bool branch_ok, rev_ok;
  };
  // Whatever passes as a branch here passes as a revision too, but not the other way round: HEAD~1
  // is a fine revision and no possible branch name. The revision check turns down only the empty
  // text, the leading dashes and the line feed.
  const Case cases[] = {
      {"main", true, true},          {"team/feature-1", true, true}, {"HEAD~1", false, true},
      {"--output=/tmp/x", false, false}, {"-b", false, false},       {"", false, false},
      {"a..b", false, true},         {"a b", false, true},           {"x.lock", false, true},
      {"a\nb", false, false},        {"@{-1}", false, true},         {".hidden", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(git::check_branch(c.text)), c.branch_ok) << c.text;
    EXPECT_EQ(bool(git::check_rev(c.text)), c.rev_ok) << c.text;
  }
  const auto repo = dir_.path() / "seed.git", wt = dir_.path() / "wt";
  seed(repo, wt);
  auto opt = git::merge_ff_only(repo, wt, "--no-verify");
  ASSERT_FALSE(opt);
  EXPECT_TRUE(opt.error().is(IoKind::InvalidInput));
  // Passed on as it is, this would read to git as a request to delete main; the list below shows
  // main still there.
  auto br = git::create_branch(repo, "-D", "main");
  ASSERT_FALSE(br);
  EXPECT_TRUE(br.error().is(IoKind::InvalidInput));
  EXPECT_EQ(git::list_branches(repo).value(), std::vector<std::string>{"main"});
}

TEST_F(Git, SeedRepositoryWorktreeCommitAndMerge) {
  const auto repo = dir_.path() / "seed.git", wt = dir_.path() / "wt";
  seed(repo, wt);
  // An existing repository is returned untouched, even with git out of reach.
  {
    qel::test::EnvGuard env{"PATH"};
    env.set("PATH", dir_.path().string());
    EXPECT_EQ(git::ensure_bare_repo(repo).value(), repo);
  }
  // With core.autocrlf false git does not convert line ends on commit or checkout.
  EXPECT_EQ(git::stdout_text(*git::run_checked({"-C", repo.string(), "config", "--get", "core.autocrlf"})), "false");
  EXPECT_EQ(git::commit_paths(repo, wt, {}, "again").value(), std::nullopt);  // nothing changed

  EXPECT_EQ(git::show_file(repo, "main", "a.txt").value(), "one\n");
  EXPECT_EQ(git::show_file(repo, "main", "missing.txt").value(), std::nullopt);
  // An empty file has to come back as an empty string, distinct from the nullopt of a missing file
  // just above.
  put(wt / "empty", "");
  ASSERT_TRUE(git::commit_paths(repo, wt, {"empty"}, "empty file").value());
  EXPECT_EQ(git::show_file(repo, "main", "empty").value(), "");
  EXPECT_EQ(git::list_tree_files(repo, "main").value(), (std::vector<std::string>{"a.txt", "empty"}));

  ASSERT_TRUE(git::ensure_branch(repo, "side"));
  EXPECT_TRUE(git::list_tree_files(repo, "side").value().empty());  // a seeded branch holds the empty tree
  auto side = git::branch_head(repo, "side").value();
  ASSERT_TRUE(side);
  EXPECT_EQ(git::stdout_text(*git::run_checked({"-C", repo.string(), "log", "-1", "--format=%s", "side"})), "seed side");
  // The seed commit of side is not in main's history, so the merge has something to join.
  // Afterwards the same question is answered with yes.
  EXPECT_FALSE(git::is_ancestor(repo, *side, "main").value());
  // The merge takes a commit id, not a branch name, and returns the id of the new commit, to which
  // main must have moved.
  auto merged = git::commit_merge(repo, wt, *side, "join");
  ASSERT_TRUE(merged) << merged.error().text;
  EXPECT_EQ(git::branch_head(repo, "main").value(), *merged);
  EXPECT_TRUE(git::is_ancestor(repo, *side, "main").value());
  EXPECT_EQ(git::branch_head(repo, "nope").value(), std::nullopt);
  // Only the number of branches is checked. Git keeps commit times in whole seconds, so the two
  // heads may well bear the same time and have no certain order.
  auto by_date = git::list_branches_by_date(repo).value();
  ASSERT_EQ(by_date.size(), 2u);
}

TEST_F(Git, WorktreeChangesWaitForTheWorktreeLock) {
  const auto repo = dir_.path() / "seed.git", wt = dir_.path() / "wt";
  seed(repo, wt);
  qel::test::EnvGuard env{"QEL_TEST_WT_LOCK_WAIT_MS"};
  env.set("QEL_TEST_WT_LOCK_WAIT_MS", "60");
  // The test holds the lock in the same thread that then commits, and the commit is still shut
  // out: holding the lock here gives later calls no right of way.
  auto held = wtlock::acquire(repo, wt, wtlock::test_wait_override());
  ASSERT_TRUE(held);
  put(wt / "b.txt", "two\n");
  auto c = git::commit_paths(repo, wt, {}, "blocked");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(IoKind::TimedOut));
  EXPECT_TRUE(c.error().text.starts_with("WORKTREE_LOCK_TIMEOUT: ")) << c.error().text;
  // The commit that gave up must not have moved main: b.txt is in the worktree but not in the
  // branch.
  EXPECT_EQ(git::list_tree_files(repo, "main").value(), std::vector<std::string>{"a.txt"});
  wtlock::release(*held);
  // b.txt is still uncommitted, so the same call now has something to commit and returns an id.
  EXPECT_TRUE(git::commit_paths(repo, wt, {}, "free").value());
}

// Two processes making one worktree at once (a pull landing a branch while a writer
// commits to it): the one that comes second, while the first holds the worktree's lock
// and adds it, waits and then finds it made, instead of adding it again and failing on
// the path the first has just taken.
TEST_F(Git, AWorktreeMadeMeanwhileByAnotherIsFoundMade) {
  const auto repo = dir_.path() / "seed.git", wt = dir_.path() / "wt", other = dir_.path() / "other";
  seed(repo, wt);
  ASSERT_TRUE(git::ensure_branch(repo, "b"));
  // The lock has to be taken before the thread starts. Otherwise the thread could add the worktree
  // first, and the add made by hand below would fail on a path already in use.
  auto held = wtlock::acquire(repo, other, wtlock::test_wait_override());
  ASSERT_TRUE(held);
  // The thread writes this and the test reads it only after join(), so it needs no mutex.
  std::optional<git::GitResult<void>> second;
  std::thread comes_second([&] { second = git::ensure_worktree(repo, "b", other); });
  // The first maker adds the worktree while the second is on its way in.
  auto first = git::run_checked({"worktree", "add", git::path_arg(other), "b"}, repo);
  // Release and join come before any check. Without the release the thread would wait on the lock,
  // and leaving the test with the thread unjoined would end the whole process.
  wtlock::release(*held);
  comes_second.join();
  EXPECT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second) << second->error().text;
  EXPECT_TRUE(fs::exists(other / ".git"));
}

// A repository another process is still making (or one whose making was cut short) has
// its HEAD before its refs: it is made whole, not taken for one, and then works.
TEST_F(Git, ARepositoryWithAHeadButNoRefsIsMadeWhole) {
  const auto repo = dir_.path() / "seed.git";
  // Git takes a directory for a repository only if it has objects and refs beside HEAD, so this
  // file alone is not enough.
  put(repo / "HEAD", "ref: refs/heads/main\n");
  auto made = git::ensure_bare_repo(repo);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(fs::is_directory(repo / "refs" / "heads"));
  ASSERT_TRUE(git::ensure_branch(repo, "a-alpha"));
  EXPECT_TRUE(git::has_branch(repo, "a-alpha").value());
}

TEST_F(Git, BranchesTravelAsBundles) {
  const auto a = dir_.path() / "a.git", wt = dir_.path() / "wt", b = dir_.path() / "b.git";
  seed(a, wt);
  ASSERT_TRUE(git::ensure_bare_repo(b));
  const auto head = *git::branch_head(a, "main").value();

  const auto bundle = dir_.path() / "x.bundle";
  // Each entry pairs a branch with the tip the receiver already has, nullopt for none. A branch
  // that does not exist is left out of the returned names and is no error.
  auto in = git::create_bundle(a, bundle, {{"main", std::nullopt}, {"gone", std::nullopt}});
  ASSERT_TRUE(in) << in.error().text;
  EXPECT_EQ(*in, std::vector<std::string>{"main"});
  auto got = git::fetch_bundle_heads(b, bundle);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"main", head}}));
  // The fetched head is kept under refs/qel-sync/, apart from the branches in refs/heads/.
  EXPECT_EQ(git::stdout_text(*git::run_checked({"-C", b.string(), "rev-parse", "refs/qel-sync/main"})), head);

  const auto again = dir_.path() / "y.bundle";
  // The receiver already has main's head, so there is nothing to send: the call succeeds with no
  // names and leaves no file.
  EXPECT_TRUE(git::create_bundle(a, again, {{"main", head}}).value().empty());
  EXPECT_FALSE(fs::exists(again));
}

// The receiver's tips come from another node: only a full lower-case object id may cut
// the bundle; anything else is no tip, and the branch travels with its whole history.
TEST_F(Git, OnlyFullObjectIdsFromTheOtherSideCutABundle) {
  const auto a = dir_.path() / "a.git", wt = dir_.path() / "wt";
  seed(a, wt);
  const auto first = *git::branch_head(a, "main").value();
  put(wt / "b.txt", "two\n");
  ASSERT_TRUE(git::commit_paths(a, wt, {}, "second").value());

  auto upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Output, error output and error text are all searched, so a check does not depend on where git
  // wrote its verdict. Verifying against the source repository means any commit the bundle builds
  // on is present.
  const auto verify = [&](const fs::path& bundle) {
    auto v = git::run_checked({"-C", a.string(), "bundle", "verify", bundle.string()});
    return v ? v->out + v->err : v.error().text;
  };
  int n = 0;
  // Git itself would resolve several of these: main~1, the upper-case id and the 12-character
  // prefix all name the first commit. Taken as tips they would cut the bundle, and it would no
  // longer record a complete history.
  for (const std::string& tip : {std::string("HEAD"), std::string("main~1"), std::string("--all"), upper,
                                first.substr(0, 12), std::string("--output=") + (dir_.path() / "o").string()}) {
    SCOPED_TRACE(tip);
    const auto bundle = dir_.path() / ("t" + std::to_string(n++) + ".bundle");
    auto in = git::create_bundle(a, bundle, {{"main", tip}});
    ASSERT_TRUE(in) << in.error().text;
    EXPECT_NE(verify(bundle).find("complete history"), std::string::npos) << verify(bundle);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "o"));

  const auto cut = dir_.path() / "cut.bundle";
  // With a full id as tip the bundle carries just the second commit and lists the first as one the
  // receiver must have, so verify names that id.
  ASSERT_TRUE(git::create_bundle(a, cut, {{"main", first}}));
  EXPECT_NE(verify(cut).find(first), std::string::npos) << verify(cut);
  EXPECT_EQ(verify(cut).find("complete history"), std::string::npos);

  EXPECT_TRUE(git::is_object_id(first));
  // Git ids have 40 digits with SHA-1 and 64 with SHA-256. The refused ones miss 40 by one either
  // way, hold a letter past f, or are in upper case.
  EXPECT_TRUE(git::is_object_id(std::string(64, 'a')));
  for (auto bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'), upper})
    EXPECT_FALSE(git::is_object_id(bad)) << bad;
}

}  // namespace

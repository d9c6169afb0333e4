// A context branch fetched from another node merged into the local store, with real
// git repositories: the two stores exchange the branch as a bundle, as nodes do.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "store/context/contextstore.hpp"
#include "store/context/syncmerge.hpp"
#include "store/git/git.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = qel::store::contextstore;
namespace git = qel::store::git;
namespace sm = qel::store::syncmerge;
using qel::test::put;
using qel::test::slurp;

// The outcome of a merge that had nothing to do: the branch name with the other fields left at
// their defaults. Comparing a whole outcome with it shows in one check that nothing was created,
// updated, kept, set aside or committed.
sm::MergeOutcome nothing(const std::string& branch) {
  sm::MergeOutcome m;
  m.branch = branch;
  return m;
}

// Puts a header line with the given version vector above the body. Apart from the vector the
// header is the same in each text, with qel:routed_at_ms fixed at 1, so a test that expects one
// version to win cannot be passing because of a difference in time.
std::string with_vector(const std::string& vector, const std::string& body) {
  return "<!-- qel:source=direct qel:routed_at_ms=1 qel:vector=" + vector + " -->\n" + body;
}

// Two separate stores under one temporary directory. They share no git objects until carry() moves
// a bundle from there_ to here_, so a test goes commit(there_), carry(), merge(), and gets
// diverged histories by also committing on here_ after a first merge.
class SyncMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    auto a = cs::open_at(dir_.path() / "there");
    auto b = cs::open_at(dir_.path() / "here");
    // Both results must hold a store before they are dereferenced below. A fatal failure in SetUp
    // also keeps the test body from running on empty stores.
    ASSERT_TRUE(a && b);
    there_ = *a;
    here_ = *b;
  }

  // Writes the files into the branch's worktree of `store` and commits them.
  std::string commit(const cs::ContextStore& store, const std::string& branch,
                     const std::map<std::string, std::string>& files) {
    // The directory is dereferenced unchecked, so the branch must be a context branch such as
    // a-alpha or p-proj. Other names, main for one, give no directory.
    const auto wt = *sm::context_dir_for_branch(store.root, branch);
    // The worktree has to be in place before the files are put into it. Tests commit to the same
    // branch several times, so this call also meets a worktree that is already there.
    EXPECT_TRUE(git::ensure_worktree(store.seed, branch, wt));
    for (const auto& [p, text] : files) put(wt / p, text);
    // The path list is empty, yet the files just put are committed: the merges in these tests
    // report them by name.
    auto c = git::commit_paths(store.seed, wt, {}, "change");
    EXPECT_TRUE(c && *c);
    // The outer value is the result of the git call, the inner one the head itself. Tests compare
    // this commit with the fetched commit and with merge parents.
    return git::branch_head(store.seed, branch).value().value();
  }

  // The branch of `there` carried into `here` as a bundle; the fetched commit.
  std::string carry(const std::string& branch) {
    const auto bundle = dir_.path() / "carry.bundle";
    auto in = git::create_bundle(there_.seed, bundle, {{branch, std::nullopt}});
    EXPECT_TRUE(in) << (in ? "" : in.error().text);
    auto got = git::fetch_bundle_heads(here_.seed, bundle);
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    // The bundle has a fixed name, and a test may carry the same branch several times. Removing it
    // makes each carry start without a file left from the one before.
    fs::remove(bundle);
    return got->at(branch);
  }

  // Merges into here_, whichever store the commit came from. An error is recorded with its text
  // and a default outcome returned, so the caller's checks fail on values instead of dereferencing
  // an error.
  sm::MergeOutcome merge(const std::string& branch, const std::string& fetched) {
    auto m = sm::merge_fetched(here_, branch, fetched);
    EXPECT_TRUE(m) << (m ? "" : m.error().text);
    return m ? *m : sm::MergeOutcome{};
  }

  // Reads the parents of a commit in here_, in git's order. rev-list prints one line, the commit
  // followed by its parents, separated by spaces.
  std::vector<std::string> parents(const std::string& commit) {
    auto r = git::run_checked({"-C", here_.seed.string(), "rev-list", "--parents", "-n", "1", commit});
    std::vector<std::string> out;
    // For "C P1 P2" the loop starts at the first space, so C itself is skipped and P1 and P2 are
    // collected. For P2 no further space is found, the computed length is huge, and substr stops
    // at the end of the text. Comparing a parent with a bare commit id relies on stdout_text
    // leaving no final newline.
    std::string line = git::stdout_text(*r);
    for (std::size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1))
      out.push_back(line.substr(at + 1, line.find(' ', at + 1) - at - 1));
    return out;
  }

  fs::path here_wt(const std::string& branch) { return *sm::context_dir_for_branch(here_.root, branch); }

  // Declared before the stores, so it is destroyed after them.
  qel::test::TempDir dir_{"qel-syncmerge"};
  cs::ContextStore there_, here_;
};

TEST_F(SyncMerge, ANewBranchIsCreatedAtTheFetchedCommitAndAgainIsNothing) {
  const auto head = commit(there_, "a-alpha", {{"live-context.md", "hello\n"}, {".conflicts/x.md.00000000.md", "c"}});
  const auto fetched = carry("a-alpha");
  EXPECT_EQ(fetched, head);

  auto m = merge("a-alpha", fetched);
  EXPECT_TRUE(m.created);
  // The order matters in this comparison: '.' sorts before 'l'. The conflict copy is taken
  // although neither store has an x.md beside it.
  EXPECT_EQ(m.updated, (std::vector<std::string>{".conflicts/x.md.00000000.md", "live-context.md"}));
  EXPECT_FALSE(m.merge_commit);
  // The branch a-alpha lives in agents/alpha. Reading the file there shows that the merge checked
  // out the worktree and did not merely create the branch.
  EXPECT_EQ(slurp(here_.root / "agents" / "alpha" / "live-context.md"), "hello\n");

  // The same commit, and an ancestor of the local head, change nothing.
  const auto again = merge("a-alpha", fetched);
  EXPECT_EQ(again, nothing("a-alpha"));
  // Now the local head is one commit ahead and the fetched commit is its ancestor, so there is
  // nothing to bring in and mine.md must not be disturbed.
  commit(here_, "a-alpha", {{"mine.md", "m"}});
  EXPECT_EQ(merge("a-alpha", fetched), nothing("a-alpha"));
}

TEST_F(SyncMerge, NewerFetchedVersionsFastForwardWhenNothingLocalMoved) {
  commit(there_, "a-alpha", {{"live-context.md", with_vector("A:1", "one")}});
  // Gives both stores the same starting commit, so the next commit on there_ is a descendant of
  // the head of here_.
  merge("a-alpha", carry("a-alpha"));
  const auto newer = commit(there_, "a-alpha", {{"live-context.md", with_vector("A:2", "two")}, {"n.md", "new"}});

  auto m = merge("a-alpha", carry("a-alpha"));
  EXPECT_FALSE(m.created);
  // n.md has no header and no local counterpart, and still counts as updated: a file that is new
  // here needs no vector to be taken.
  EXPECT_EQ(m.updated, (std::vector<std::string>{"live-context.md", "n.md"}));
  EXPECT_TRUE(m.kept.empty() && m.conflicts.empty());
  EXPECT_FALSE(m.merge_commit);
  // here_ made no commit of its own, so its branch moves to the fetched commit itself. The next
  // check makes sure the worktree moved along with the branch.
  EXPECT_EQ(git::branch_head(here_.seed, "a-alpha").value(), newer);
  EXPECT_EQ(slurp(here_wt("a-alpha") / "live-context.md"), with_vector("A:2", "two"));
}

// Both sides changed one file after a common start: the version vectors decide, and
// a tie keeps both versions. Every case ends in a merge commit with both parents.
TEST_F(SyncMerge, DivergedHistoriesSettleEachFileByItsVector) {
  // In each row exactly one of kept, conflict and fetched_wins is true, and it names the one list
  // of the outcome in which ctx.md is expected.
  struct Case {
    const char* name;
    std::string local, fetched;
    bool kept, conflict;
    bool fetched_wins;
  };
  // In the concurrent row the local side is ahead on B and the fetched one on A (2 against 1), so
  // neither covers the other. A:1,B:0 against A:1 is kept: a node listed with 0 still outranks a
  // node not listed. Equal vectors over different texts cannot be ordered, so that is a conflict
  // too.
  const std::vector<Case> cases = {
      {"both without header", "local\n", "fetched\n", false, true, false},
      {"equal vectors", with_vector("A:1", "l"), with_vector("A:1", "f"), false, true, false},
      {"concurrent", with_vector("A:1,B:1", "l"), with_vector("A:2", "f"), false, true, false},
      {"local has a node the fetched lacks", with_vector("A:1,B:0", "l"), with_vector("A:1", "f"), true, false, false},
      {"fetched newer", with_vector("A:1", "l"), with_vector("A:2", "f"), false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a branch of its own, a-e0 to a-e4, because the two stores are shared and an
    // earlier case's history would otherwise be the start of the next.
    const std::string branch = "a-e" + std::to_string(n++);
    commit(there_, branch, {{"ctx.md", "start\n"}});
    merge(branch, carry(branch));
    // only-here.md exists on the local side alone. It must survive the merge although the fetched
    // commit does not have it.
    commit(here_, branch, {{"ctx.md", c.local}, {"only-here.md", "h"}});
    const auto theirs = commit(there_, branch, {{"ctx.md", c.fetched}});
    // Taken before the merge, which moves the branch head.
    const auto ours = git::branch_head(here_.seed, branch).value().value();

    auto m = merge(branch, carry(branch));
    EXPECT_EQ(m.kept, c.kept ? std::vector<std::string>{"ctx.md"} : std::vector<std::string>{});
    EXPECT_EQ(m.conflicts, c.conflict ? std::vector<std::string>{"ctx.md"} : std::vector<std::string>{});
    EXPECT_EQ(m.updated, c.fetched_wins ? std::vector<std::string>{"ctx.md"} : std::vector<std::string>{});
    // In a conflict the file itself keeps the local text, and the fetched text goes into the
    // single conflict copy checked below.
    EXPECT_EQ(slurp(here_wt(branch) / "ctx.md"), c.fetched_wins ? c.fetched : c.local);
    EXPECT_EQ(slurp(here_wt(branch) / "only-here.md"), "h");
    const auto copies = cs::list_conflict_copies(here_wt(branch), std::string("ctx.md"));
    ASSERT_EQ(copies.size(), c.conflict ? 1u : 0u);
    if (c.conflict) {
      EXPECT_EQ(slurp(copies[0]), c.fetched);
    }

    ASSERT_TRUE(m.merge_commit);
    EXPECT_EQ(git::branch_head(here_.seed, branch).value(), m.merge_commit);
    // First parent: the local line (with any conflict copy committed on it); second: theirs.
    const auto ps = parents(*m.merge_commit);
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[1], theirs);
    // Tests for an ancestor, not for equality: with a conflict the copy is committed on top of
    // ours first. Without one ps[0] may be ours itself, which git counts as its own ancestor.
    EXPECT_TRUE(git::is_ancestor(here_.seed, ours, ps[0]).value());
    auto msg = git::run_checked({"-C", here_.seed.string(), "log", "-1", "--format=%s", *m.merge_commit});
    EXPECT_EQ(git::stdout_text(*msg), "sync merge " + branch + " <- " + theirs.substr(0, 8));
    // The merged commit is now history: the same pull again changes nothing.
    EXPECT_EQ(merge(branch, theirs), nothing(branch));
  }
}

TEST_F(SyncMerge, AWrittenVersionRetiresOlderConflictCopiesOnly) {
  commit(there_, "p-proj", {{"e/project-context.md", with_vector("A:1", "start")}});
  merge("p-proj", carry("p-proj"));
  const auto wt = here_wt("p-proj");
  // Two copies set aside earlier: one the fetched version supersedes, one concurrent.
  auto old_copy = cs::write_conflict_copy(here_, wt, "e/project-context.md", with_vector("A:1", "old"));
  // C:5 and the A:3 fetched below each know a node the other lacks, so this copy still holds
  // something the new version does not cover. The copy with A:1 is older than A:3.
  auto side_copy = cs::write_conflict_copy(here_, wt, "e/project-context.md", with_vector("C:5", "side"));
  ASSERT_TRUE(old_copy && side_copy);
  // Without this commit the local branch would not have moved and the merge could fast-forward.
  // With it the histories diverge and a merge commit is needed.
  commit(here_, "p-proj", {{"local.md", "l"}});
  commit(there_, "p-proj", {{"e/project-context.md", with_vector("A:3", "newer")}});

  auto m = merge("p-proj", carry("p-proj"));
  // Only the file that was written is listed. The removal of the older copy shows on disk and not
  // in this list.
  EXPECT_EQ(m.updated, std::vector<std::string>{"e/project-context.md"});
  EXPECT_TRUE(m.merge_commit);
  EXPECT_FALSE(fs::exists(*old_copy));
  EXPECT_TRUE(fs::exists(*side_copy));
  EXPECT_EQ(slurp(wt / "e" / "project-context.md"), with_vector("A:3", "newer"));
}

TEST_F(SyncMerge, FetchedConflictCopiesAreTakenOnlyWhenTheLocalFileDoesNotCoverThem) {
  commit(there_, "a-c", {{"x.md", with_vector("A:1", "x")}});
  merge("a-c", carry("a-c"));
  // Raises the local x.md to A:2 while there_ stays at A:1. The conflict copy uses the same name
  // as one on the other side, with different text.
  commit(here_, "a-c", {{"x.md", with_vector("A:2", "mine")}, {".conflicts/x.md.11111111.md", "held"}});
  commit(there_, "a-c",
         {{".conflicts/x.md.11111111.md", "other"},                        // already here under that name
          {".conflicts/x.md.22222222.md", with_vector("A:2", "covered")},  // base is as new
          {".conflicts/x.md.33333333.md", with_vector("A:3", "newer")}});  // base is older

  auto m = merge("a-c", carry("a-c"));
  // x.md is kept because A:2 is newer than the fetched A:1, and the copy 22222222 because the
  // local A:2 already equals its vector. 33333333 has A:3, which x.md does not cover, so it is
  // taken. 11111111 is in neither list, and its local text stays.
  EXPECT_EQ(m.kept, (std::vector<std::string>{".conflicts/x.md.22222222.md", "x.md"}));
  EXPECT_EQ(m.updated, std::vector<std::string>{".conflicts/x.md.33333333.md"});
  EXPECT_EQ(slurp(here_wt("a-c") / ".conflicts" / "x.md.11111111.md"), "held");
}

TEST(SyncMergeNames, BranchesConflictBasesAndRefusals) {
  EXPECT_EQ(sm::context_dir_for_branch("/t", "a-x"), fs::path("/t/agents/x"));
  EXPECT_EQ(sm::context_dir_for_branch("/t", "p-k"), fs::path("/t/projects/k"));
  // A name needs the prefix a- or p-. A bare "a", an unknown prefix and an ordinary branch such as
  // main give no directory.
  for (auto bad : {"", "a", "main", "x-a"}) EXPECT_FALSE(sm::context_dir_for_branch("/t", bad)) << bad;

  // A copy's name has '_' where the path has '/', so notes/a.md and notes_a.md lead to the same
  // copy name. Here the one listed first is the answer.
  const std::vector<std::string> paths = {"notes/a.md", "notes_a.md", "z.md"};
  EXPECT_EQ(sm::find_conflict_base(".conflicts/notes_a.md.0a0b0c0d.md", paths), "notes/a.md");
  EXPECT_EQ(sm::find_conflict_base(".conflicts/z.md.0a0b0c0d.md", paths), "z.md");
  EXPECT_FALSE(sm::find_conflict_base(".conflicts/y.md.0a0b0c0d.md", paths));

  qel::test::TempDir dir{"qel-syncmerge-bad"};
  auto store = cs::open_at(dir.path());
  ASSERT_TRUE(store);
  // The commit id is well formed but names nothing in this fresh store. The error still speaks of
  // the branch, so a caller learns that the name was refused.
  auto r = sm::merge_fetched(*store, "main", "0123456789abcdef0123456789abcdef01234567");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qel::platform::IoKind::InvalidInput));
  EXPECT_EQ(r.error().text, "not a context branch: main");
}

}  // namespace

// The context store on a temporary state home, with real git: branches and worktrees
// made on first use, commits, conflict copies, and an endpoint's context following its
// fork, rename and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "store/context/contextstore.hpp"
#include "store/context/invalidation.hpp"
#include "store/git/git.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = qel::store::contextstore;
namespace git = qel::store::git;
namespace sm = qel::store::syncmerge;
using qel::platform::IoKind;
using qel::store::InvalScope;
using qel::test::put;
using qel::test::slurp;

// GoogleTest builds a new fixture for each test, so each one works in its own home with its own
// store. log(), has() and files() ask the bare repository rather than the worktree, so they show
// what was committed; slurp() and fs::exists() show what lies on disk. Many tests check both
// sides, since one can be right while the other is stale.
class ContextStore : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can use store_ without
  // checking it again. home_ is a member and therefore already built when open() runs.
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    auto s = cs::open();
    ASSERT_TRUE(s) << s.error().text;
    store_ = *s;
  }

  fs::path tracked() const { return home_.path() / "tracked"; }
  fs::path invals() const { return home_.path() / "index" / "invalidations"; }

  // The branch's commit subjects, newest first; empty when it does not exist.
  std::vector<std::string> log(const std::string& branch) const {
    // The format prints one subject per commit, so each output line is one commit and size()
    // counts commits. Any failure of git also gives an empty list, so an empty log alone does not
    // prove that the branch is missing; has() does that.
    auto r = git::run_with_timeout({"-C", store_.seed.string(), "log", "--format=%s", branch}, std::nullopt,
                                   std::nullopt, git::op_limit);
    std::vector<std::string> out;
    if (!r || r->code != 0) return out;
    return git::output_lines(*r);
  }
  bool has(const std::string& branch) const { return git::has_branch(store_.seed, branch).value(); }
  std::vector<std::string> files(const std::string& branch) const {
    return git::list_tree_files(store_.seed, branch).value();
  }
  // Draining uses the records up, so tests call this once just to discard what their setup commits
  // left behind. The next call then holds only what the operation under test recorded.
  sm::InvalidationSet drained() const { return sm::fold_invalidations(sm::drain_invalidations(invals())); }

  // A file written and committed in the endpoint's worktree.
  void agent_file(const std::string& id, const std::string& rel, const std::string& text) {
    // The returned path is ignored: the call is made because it creates the worktree that put()
    // then writes into. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(cs::live_context_file(store_, id));
    put(cs::agent_dir(tracked(), id) / rel, text);
    // value() is itself an optional that is empty when nothing changed, so the text passed in must
    // differ from what is already committed at that path.
    ASSERT_TRUE(cs::commit_agent_change(store_, id, "add " + rel).value());
  }
  // All endpoints of a project share one worktree and one branch, with a directory per id. The
  // commit is therefore made by project, and the id appears only in the message.
  void project_file(const std::string& project, const std::string& id, const std::string& text) {
    auto p = cs::project_context_file(store_, project, id);
    ASSERT_TRUE(p) << p.error().text;
    put(*p, text);
    ASSERT_TRUE(cs::commit_project_change(store_, project, "commune: project (" + id + ")").value());
  }

  // Members are destroyed in reverse order, so the home outlives the store that points into it.
  qel::test::TempHome home_;
  cs::ContextStore store_;
};

TEST_F(ContextStore, OpeningMakesOnlyTheBareRepository) {
  EXPECT_EQ(store_.root, tracked());
  EXPECT_EQ(store_.seed, tracked() / ".seed.git");
  EXPECT_TRUE(fs::exists(store_.seed / "HEAD"));
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(tracked() / "projects"));
  EXPECT_EQ(cs::agent_branch("alpha"), "a-alpha");
  // The path is worked out from the argument alone; no such directory has to exist.
  EXPECT_EQ(cs::seed_git_dir("/x/tracked"), fs::path("/x/tracked/.seed.git"));
}

TEST_F(ContextStore, ResolversMakeBranchAndWorktreeButNotTheFile) {
  auto live = cs::live_context_file(store_, "alpha");
  ASSERT_TRUE(live) << live.error().text;
  EXPECT_EQ(*live, tracked() / "agents" / "alpha" / "live-context.md");
  EXPECT_EQ(*live, cs::live_context_path(tracked(), "alpha"));
  EXPECT_FALSE(fs::exists(*live));
  // In a linked worktree .git is a file that points back to the repository, so the test asks only
  // whether it exists, not whether it is a directory.
  EXPECT_TRUE(fs::exists(live->parent_path() / ".git"));
  // The seed commit gives the new branch a head with an empty tree, which is why the log has one
  // entry while files() has none.
  EXPECT_EQ(log("a-alpha"), std::vector<std::string>{"seed a-alpha"});
  EXPECT_TRUE(files("a-alpha").empty());

  auto role = cs::live_role_file(store_, "alpha");
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, cs::live_role_path(tracked(), "alpha"));
  // Resolving a second file of the same endpoint reuses the branch; a second seed commit would
  // make this 2.
  EXPECT_EQ(log("a-alpha").size(), 1u);

  auto proj = cs::project_context_file(store_, "web", "alpha");
  ASSERT_TRUE(proj) << proj.error().text;
  EXPECT_EQ(*proj, tracked() / "projects" / "web" / "alpha" / "project-context.md");
  EXPECT_EQ(*proj, cs::project_context_path(tracked(), "web", "alpha"));
  EXPECT_TRUE(fs::is_directory(proj->parent_path()));
  // The worktree root is projects/web, so its .git lies one level up and the endpoint's own
  // directory starts out empty.
  EXPECT_TRUE(fs::is_empty(proj->parent_path()));
  EXPECT_EQ(log("p-web"), std::vector<std::string>{"seed p-web"});
}

TEST_F(ContextStore, BadIdsAndKeysChangeNothing) {
  struct Case {
    const char* what;
    std::function<qel::Result<fs::path, qel::platform::IoError>()> call;
  };
  // Each case spoils one argument: a separator, an empty id, a parent reference, a space. The last
  // one pairs a good project key with a bad id, so the checks below also prove that the id is
  // examined before the project's branch is made.
  const std::vector<Case> cases = {
      {"live id", [&] { return cs::live_context_file(store_, "a/b"); }},
      {"role id", [&] { return cs::live_role_file(store_, ""); }},
      {"project key", [&] { return cs::project_context_file(store_, "..", "alpha"); }},
      {"project id", [&] { return cs::project_context_file(store_, "web", "x y"); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(IoKind::InvalidInput)) << c.what;
    EXPECT_FALSE(r.error().text.empty()) << c.what;
  }
  // These checks must stay ahead of any valid call in this test, because a single successful
  // resolve would create the directories and a branch.
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(tracked() / "projects"));
  EXPECT_TRUE(git::list_branches(store_.seed).value().empty());
  EXPECT_FALSE(cs::commit_agent_change(store_, "-x/", "m"));
  EXPECT_FALSE(cs::fork_agent_context(store_, "alpha", "b:c"));
  EXPECT_FALSE(cs::rename_agent_context(store_, "", "beta"));
  EXPECT_FALSE(cs::remove_agent_context(store_, "a b"));
}

TEST_F(ContextStore, CommitsRecordWhatChangedAndProjectsInvalidate) {
  auto live = cs::live_context_file(store_, "alpha").value();
  auto none = cs::commit_agent_change(store_, "alpha", "commune: live (alpha)");
  // Success and "nothing to commit" are separate answers: the result holds a value, and that value
  // is an empty optional.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  put(live, "hello");
  auto made = cs::commit_agent_change(store_, "alpha", "commune: live (alpha)");
  ASSERT_TRUE(made && *made);
  // The inner optional carries the new commit's id, which must equal the head of the branch as the
  // bare repository sees it.
  EXPECT_EQ(**made, git::branch_head(store_.seed, "a-alpha").value().value());
  EXPECT_EQ(log("a-alpha"), (std::vector<std::string>{"commune: live (alpha)", "seed a-alpha"}));
  // A commit to an endpoint's own branch records no invalidation. Only the project commit further
  // down does, and only once there is a change to commit.
  EXPECT_FALSE(sm::invalidations_pending(invals()));

  auto proj = cs::project_context_file(store_, "web", "alpha").value();
  EXPECT_FALSE(cs::commit_project_change(store_, "web", "m").value());
  EXPECT_FALSE(sm::invalidations_pending(invals()));
  put(proj, "notes");
  EXPECT_TRUE(cs::commit_project_change(store_, "web", "commune: project (alpha)").value());
  EXPECT_EQ(files("p-web"), std::vector<std::string>{"alpha/project-context.md"});
  // A project commit sets the global flag and names no id, since the project is not tied to one
  // endpoint.
  EXPECT_EQ(drained(), (sm::InvalidationSet{true, {}, {}}));

  // A worktree that was never put in place is git's error, not a silent success.
  EXPECT_FALSE(cs::commit_agent_change(store_, "ghost", "m"));
}

TEST_F(ContextStore, ConflictCopiesAreWrittenOnceAndListedByFlatName) {
  const auto wt = cs::agent_dir(tracked(), "alpha");
  ASSERT_TRUE(cs::live_context_file(store_, "alpha"));
  auto first = cs::write_conflict_copy(store_, wt, "notes/a.md", "theirs");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->filename().string().starts_with("notes_a.md.")) << *first;
  // The digits in the sample name only stand for length: the flat name, a dot, eight digest
  // characters and .md.
  EXPECT_EQ(first->filename().string().size(), std::string("notes_a.md.12345678.md").size());
  // The same path and text give the same digest and so the same name, which makes a repeated write
  // harmless.
  auto again = cs::write_conflict_copy(store_, wt, "notes/a.md", "theirs");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(log("a-alpha").size(), 2u);  // the second write found nothing to commit
  EXPECT_EQ(log("a-alpha").front(), "conflict: notes/a.md (" + first->filename().string() + ")");

  // notes/a.md and notes_a.md flatten to the same name. Only the digest of the differing text
  // keeps the two copies in separate files.
  auto same_flat = cs::write_conflict_copy(store_, wt, "notes_a.md", "other");
  auto unrelated = cs::write_conflict_copy(store_, wt, "z.md", "z");
  ASSERT_TRUE(same_flat && unrelated);
  // The filter works on the flat name, so it cannot tell the two source paths apart and returns
  // both copies, but not the one for z.md.
  auto listed = cs::list_conflict_copies(wt, std::string("notes/a.md"));
  auto want = std::vector<fs::path>{*first, *same_flat};
  // Which digest sorts first is not obvious, so the expected list is sorted. The listing is
  // compared as it comes and must already be in path order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(cs::list_conflict_copies(wt, std::nullopt).size(), 3u);
  EXPECT_TRUE(cs::list_conflict_copies(tracked() / "nowhere", std::nullopt).empty());
}

TEST_F(ContextStore, ConflictCopyNameIsTheContentDigest) {
  const auto wt = cs::agent_dir(tracked(), "alpha");
  ASSERT_TRUE(cs::live_context_file(store_, "alpha"));
  // sha256("abc") = ba7816bf...
  auto p = cs::write_conflict_copy(store_, wt, "a\\b/c.md", "abc");
  ASSERT_TRUE(p);
  // Both kinds of slash become underscores. The digest covers only the text, so the path has no
  // influence on the ba7816bf part.
  EXPECT_EQ(p->filename(), "a_b_c.md.ba7816bf.md");
  EXPECT_EQ(slurp(*p), "abc");
}

TEST_F(ContextStore, ForkCopiesContextOnceWithoutConflictCopies) {
  agent_file("src", "live-context.md", "ctx");
  agent_file("src", "monics/m1.md", "monic");
  // This copy is committed on a-src as well, so the fork has to filter it out by name; it must not
  // show up in the tree of a-dst.
  ASSERT_TRUE(cs::write_conflict_copy(store_, cs::agent_dir(tracked(), "src"), "live-context.md", "x"));
  project_file("web", "src", "web notes");
  // The byte ff is never valid in UTF-8. The fork copies project notes as text, so the byte
  // arrives as the replacement character, ef bf bd, as checked below.
  project_file("api", "src", std::string("bad \xff utf8"));
  (void)drained();

  ASSERT_TRUE(cs::fork_agent_context(store_, "src", "dst"));
  auto copied = files("a-dst");
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"live-context.md", "monics/m1.md"}));
  // Exactly two commits: the fork starts from its own seed and takes the files in one commit, so
  // none of the source's history comes along.
  EXPECT_EQ(log("a-dst"), (std::vector<std::string>{"fork of src (one-time copy)", "seed a-dst"}));
  EXPECT_EQ(slurp(cs::agent_dir(tracked(), "dst") / "monics" / "m1.md"), "monic");
  EXPECT_EQ(slurp(cs::project_context_path(tracked(), "web", "dst")), "web notes");
  EXPECT_EQ(slurp(cs::project_context_path(tracked(), "api", "dst")), "bad \xef\xbf\xbd utf8");
  EXPECT_EQ(log("p-web").front(), "fork of src -> dst");
  auto set = drained();
  EXPECT_TRUE(set.global);  // the project commits
  // Only the new endpoint is named; the source keeps its context unchanged and needs no
  // invalidation.
  EXPECT_EQ(set.ids, std::set<std::string>{"dst"});

  // Later changes of the source do not reach the fork; a second fork is refused.
  agent_file("src", "live-context.md", "newer");
  EXPECT_EQ(slurp(cs::live_context_path(tracked(), "dst")), "ctx");
  auto again = cs::fork_agent_context(store_, "src", "dst");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(IoKind::AlreadyExists));
  EXPECT_EQ(again.error().text, "context branch already exists: a-dst");
}

TEST_F(ContextStore, ForkOfASourceWithoutFilesStillCarriesProjects) {
  ASSERT_TRUE(cs::live_context_file(store_, "src"));
  ASSERT_TRUE(cs::write_conflict_copy(store_, cs::agent_dir(tracked(), "src"), "x.md", "x"));
  project_file("web", "src", "notes");
  // This directory has the right shape but no branch or worktree behind it, so the fork must pass
  // over it.
  put(tracked() / "projects" / "loose" / "src" / "project-context.md", "not a worktree");
  (void)drained();

  ASSERT_TRUE(cs::fork_agent_context(store_, "src", "dst"));
  // The source branch exists but holds nothing except a conflict copy. With no file left to copy,
  // no target branch is made, while project notes and the invalidation still go through.
  EXPECT_FALSE(has("a-dst"));
  EXPECT_EQ(slurp(cs::project_context_path(tracked(), "web", "dst")), "notes");
  EXPECT_FALSE(fs::exists(cs::project_context_path(tracked(), "loose", "dst")));
  EXPECT_EQ(drained().ids, std::set<std::string>{"dst"});

  // The predicate picks the files to copy. Refusing all of them and naming a source without a
  // branch both succeed with an empty result, and neither creates a-other.
  EXPECT_TRUE(cs::copy_agent_files(store_, "src", "other", [](std::string_view) { return false; }, "m").value().empty());
  EXPECT_TRUE(cs::copy_agent_files(store_, "nobody", "other", [](std::string_view) { return true; }, "m")
                  .value()
                  .empty());
  EXPECT_FALSE(has("a-other"));
}

TEST_F(ContextStore, RenameMovesBranchWorktreeAndProjectDirectories) {
  agent_file("old", "live-context.md", "ctx");
  project_file("web", "old", "notes");
  (void)drained();

  ASSERT_TRUE(cs::rename_agent_context(store_, "old", "new"));
  EXPECT_FALSE(has("a-old"));
  EXPECT_TRUE(has("a-new"));
  EXPECT_FALSE(fs::exists(cs::agent_dir(tracked(), "old")));
  EXPECT_EQ(slurp(cs::live_context_path(tracked(), "new")), "ctx");
  // The project branch keeps its name; only the endpoint's directory inside it moves, as a commit
  // of its own.
  EXPECT_EQ(files("p-web"), std::vector<std::string>{"new/project-context.md"});
  EXPECT_EQ(log("p-web").front(), "rename old -> new");
  auto set = drained();
  EXPECT_TRUE(set.global);
  // Both ids are recorded, because whatever was held under the old name is now as stale as
  // anything under the new one.
  EXPECT_EQ(set.ids, (std::set<std::string>{"new", "old"}));

  // The renamed worktree still commits.
  put(cs::live_context_path(tracked(), "new"), "ctx 2");
  EXPECT_TRUE(cs::commit_agent_change(store_, "new", "commune: live (new)").value());

  agent_file("taken", "live-context.md", "t");
  // The clash is found before anything moves: the branch and the text of "new" are unchanged
  // afterwards.
  auto clash = cs::rename_agent_context(store_, "new", "taken");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text, "context branch already exists: a-taken");
  EXPECT_TRUE(has("a-new"));
  EXPECT_EQ(slurp(cs::live_context_path(tracked(), "new")), "ctx 2");

  // Without a branch only the project directories move.
  project_file("web", "loner", "l");
  ASSERT_TRUE(cs::rename_agent_context(store_, "loner", "solo"));
  EXPECT_FALSE(has("a-solo"));
  EXPECT_TRUE(fs::exists(cs::project_context_path(tracked(), "web", "solo")));
}

TEST_F(ContextStore, RemoveDeletesBranchWorktreeAndProjectDirectories) {
  agent_file("gone", "live-context.md", "ctx");
  project_file("web", "gone", "notes");
  // A neighbour in the same project worktree shows that the removal takes one directory and not
  // the whole project.
  project_file("web", "stays", "kept");
  (void)drained();

  ASSERT_TRUE(cs::remove_agent_context(store_, "gone"));
  EXPECT_FALSE(has("a-gone"));
  EXPECT_FALSE(fs::exists(cs::agent_dir(tracked(), "gone")));
  EXPECT_EQ(files("p-web"), std::vector<std::string>{"stays/project-context.md"});
  EXPECT_EQ(log("p-web").front(), "remove gone (fork source deleted)");
  auto set = drained();
  EXPECT_TRUE(set.global);
  EXPECT_EQ(set.ids, std::set<std::string>{"gone"});

  // A branch whose worktree is gone is deleted without touching a worktree; an id with
  // neither branch nor directories still records both invalidations.
  agent_file("bare", "live-context.md", "x");
  // Removing a worktree leaves its branch in place, which gives the state wanted here: a branch
  // without a directory.
  ASSERT_TRUE(git::run_checked({"-C", store_.seed.string(), "worktree", "remove", "--force",
                                cs::agent_dir(tracked(), "bare").string()}));
  ASSERT_TRUE(cs::remove_agent_context(store_, "bare"));
  EXPECT_FALSE(has("a-bare"));
  (void)drained();
  ASSERT_TRUE(cs::remove_agent_context(store_, "never"));
  set = drained();
  EXPECT_TRUE(set.global);
  EXPECT_EQ(set.ids, std::set<std::string>{"never"});
}

// Both ids are also git flags; -n means a dry run for git mv and git rm. Taken as an option, such
// an id could make a command succeed without changing a file, so the test looks at the results as
// well as the return values.
TEST_F(ContextStore, AnIdThatLooksLikeAnOptionIsOnlyAName) {
  project_file("web", "-r", "dash");
  ASSERT_TRUE(cs::rename_agent_context(store_, "-r", "-n"));
  EXPECT_TRUE(fs::exists(cs::project_context_path(tracked(), "web", "-n")));
  ASSERT_TRUE(cs::remove_agent_context(store_, "-n"));
  EXPECT_TRUE(files("p-web").empty());
}

// A home whose tracked directory predates the branch layout keeps its files readable;
// a directory that is not a worktree is never written over.
TEST_F(ContextStore, FilesOfTheEarlierLayoutAreReadAndAdoptedByTheFirstWrite) {
  put(cs::live_context_path(tracked(), "early"), "kept");
  put(cs::live_role_path(tracked(), "early"), "role");
  put(cs::agent_dir(tracked(), "early") / "notes" / "n.md", "nested");
  // Reading takes only the tracked root and goes straight to the file, so it works before any
  // branch or worktree exists.
  EXPECT_EQ(cs::read_live_role(tracked(), "early"), "role");

  // The first write makes the worktree over the old directory and keeps every file in it.
  auto p = cs::live_context_file(store_, "early");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_TRUE(fs::exists(cs::agent_dir(tracked(), "early") / ".git"));
  EXPECT_EQ(slurp(*p), "kept");
  EXPECT_EQ(slurp(cs::agent_dir(tracked(), "early") / "notes" / "n.md"), "nested");
  // The resolver leaves the adopted files uncommitted; this commit finds them as changes and puts
  // all three on the branch.
  ASSERT_TRUE(cs::commit_agent_change(store_, "early", "adopt").value());
  auto tree = files("a-early");
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, (std::vector<std::string>{"live-context.md", "live-role.md", "notes/n.md"}));
  // No entry with .adopt- in its name may remain beside the worktrees once adoption has finished.
  for (const auto& e : fs::directory_iterator(cs::agent_dir(tracked(), "early").parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".adopt-"), std::string::npos) << e.path();

  // A project directory of the old layout is adopted the same way.
  auto old_project = cs::project_context_path(tracked(), "proj", "early");
  // There is no p-proj branch yet. Resolving the file adopts such a directory, whereas a fork
  // passes over one, as the "loose" project shows above.
  put(old_project, "project notes");
  auto pp = cs::project_context_file(store_, "proj", "early");
  ASSERT_TRUE(pp) << pp.error().text;
  EXPECT_EQ(slurp(*pp), "project notes");
}

}  // namespace

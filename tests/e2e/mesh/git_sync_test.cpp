// Context branches synced between two real daemons as git bundles over the mesh: real
// git repositories in each node's tracked store, B's brain serving the pulls. Once a
// branch is on A it fast-forwards as B moves on, and a history that diverged is
// merged with the clash set aside and reported, never overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "brain/sync/sync.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "e2e/mesh/context_git.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/invalidation.hpp"
#include "store/context/syncmerge.hpp"
#include "store/git/git.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/visibility.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = qel::store::contextstore;
namespace git = qel::store::git;
namespace sy = qel::brain::sync;
using namespace std::chrono_literals;
using qel::e2e::eventually;

using qel::e2e::commit_context;
using qel::e2e::head_of;
using qel::e2e::store_of;

// Context files carry a header whose version vector says which version is newer.
std::string context_text(const std::string& vector, const std::string& body) {
  return "<!-- qel:source=direct qel:routed_at_ms=1 qel:vector=" + vector + " -->\n" + body;
}


std::vector<fs::path> bundles_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".bundle") out.push_back(it->path());
  return out;
}

TEST(GitSync, APullBringsVisibleBranchesThenFastForwardsThenMergesADivergedHistory) {
  qel::e2e::MeshPair t;
  // B serves A: A is a member of ops in B's roster, alpha's context is synced to ops,
  // secret's is synced nowhere.
  ASSERT_TRUE(qel::store::roster::modify_at(t.b.home / "identity" / "roster.json", [&](qel::store::RosterStore& r) {
    r.record_member("ops", t.a.id, "a", "m-a", std::nullopt, "100", 1);
    return true;
  }));
  qel::store::VisibilityStore vis;
  vis.sync_subnets = {{"alpha", {"ops"}}, {"broken", {"ops"}}};
  ASSERT_TRUE(qel::store::visibility::save_at(t.b.home / "identity" / "visibility.json", vis));
  const auto first = commit_context(t.b.home, "alpha", "live-context.md", context_text("b:1", "first words\n"));
  commit_context(t.b.home, "secret", "live-context.md", "not for A\n");

  std::string why;
  ASSERT_TRUE(t.start(&why)) << why;
  auto dial = t.dial_b_from_a(10s, &why);
  ASSERT_TRUE(dial) << why;
  const auto a_store = store_of(t.a.home);
  const auto scratch = t.a.home / "scratch" / "pump";
  std::uint64_t op = 9000;
  auto pull = [&](std::vector<std::string> refs) {
    auto r = sy::pull_from_peer(dial->conn, dial->conn_id, refs, ++op, qel::wire::msg::Minter::Cli, a_store, scratch);
    EXPECT_TRUE(r) << (r ? "" : r.error().text) << "\n" << t.b.log();
    return r ? *r : sy::SyncPullReport{};
  };

  // What A may not see is denied; what B lacks is simply not sent.
  auto got = pull({"a-alpha", "a-secret", "p-nothing", "main"});
  EXPECT_EQ(got.denied, (std::vector<std::string>{"a-secret", "main"}));
  ASSERT_EQ(got.merges.size(), 1u);
  EXPECT_EQ(got.merges[0].branch, "a-alpha");
  EXPECT_TRUE(got.merges[0].created);
  EXPECT_EQ(head_of(t.a.home, "a-alpha"), first);
  EXPECT_EQ(head_of(t.a.home, "a-secret"), "");
  EXPECT_EQ(qel::test::slurp(t.a.home / "tracked" / "agents" / "alpha" / "live-context.md"), context_text("b:1", "first words\n"));

  // B moves on: A's copy fast-forwards to B's head.
  commit_context(t.b.home, "alpha", "notes.md", "more\n");
  const auto second = commit_context(t.b.home, "alpha", "live-context.md", context_text("b:2", "second words\n"));
  got = pull({"a-alpha"});
  ASSERT_EQ(got.merges.size(), 1u);
  EXPECT_FALSE(got.merges[0].created);
  EXPECT_FALSE(got.merges[0].merge_commit);
  EXPECT_EQ(got.merges[0].updated, (std::vector<std::string>{"live-context.md", "notes.md"}));
  EXPECT_EQ(head_of(t.a.home, "a-alpha"), second);
  EXPECT_EQ(qel::test::slurp(t.a.home / "tracked" / "agents" / "alpha" / "live-context.md"), context_text("b:2", "second words\n"));

  // Nothing new: nothing to merge.
  got = pull({"a-alpha"});
  EXPECT_TRUE(got.merges.empty());
  EXPECT_TRUE(got.denied.empty());

  // Both sides write the same file after it: A keeps its words, B's are set aside
  // beside them.
  const auto mine = context_text("a:1,b:2", "A's words\n"), yours = context_text("b:3", "B's words\n");
  const auto ours = commit_context(t.a.home, "alpha", "live-context.md", mine);
  const auto theirs = commit_context(t.b.home, "alpha", "live-context.md", yours);
  got = pull({"a-alpha"});
  ASSERT_EQ(got.merges.size(), 1u);
  EXPECT_EQ(got.merges[0].conflicts, std::vector<std::string>{"live-context.md"});
  ASSERT_TRUE(got.merges[0].merge_commit);
  const auto a_wt = t.a.home / "tracked" / "agents" / "alpha";
  EXPECT_EQ(qel::test::slurp(a_wt / "live-context.md"), mine);
  const auto copies = cs::list_conflict_copies(a_wt, std::string("live-context.md"));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(qel::test::slurp(copies[0]), yours);
  EXPECT_TRUE(git::is_ancestor(a_store.seed, ours, head_of(t.a.home, "a-alpha")).value());
  EXPECT_TRUE(git::is_ancestor(a_store.seed, theirs, head_of(t.a.home, "a-alpha")).value());
  // B's branch is untouched by A's pull.
  EXPECT_EQ(head_of(t.b.home, "a-alpha"), theirs);

  // Endpoint branches alone leave the context index alone; a project branch among the
  // merged ones asks for one rebuild of it all, in the puller's state home (this
  // process's, here).
  const auto invalidations = qel::store::syncmerge::invalidations_dir();
  EXPECT_TRUE(bundles_in(invalidations).empty() && !fs::exists(invalidations));
  commit_context(t.b.home, "", "e/project-context.md", context_text("b:1", "plan\n"), "p-proj");
  commit_context(t.b.home, "alpha", "live-context.md", context_text("b:4", "later\n"));
  got = pull({"a-alpha", "p-proj"});
  ASSERT_EQ(got.merges.size(), 2u);
  EXPECT_TRUE(got.merges[1].created);
  EXPECT_EQ(qel::test::slurp(t.a.home / "tracked" / "projects" / "proj" / "e" / "project-context.md"),
            context_text("b:1", "plan\n"));
  std::vector<std::string> records;
  for (const auto& e : fs::directory_iterator(invalidations)) records.push_back(qel::test::slurp(e.path()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("global"), std::string::npos) << records[0];

  // A branch B cannot bundle (its head names no object): B says why, A fails with it.
  qel::test::put(store_of(t.b.home).seed / "refs" / "heads" / "a-broken", std::string(40, '1') + "\n");
  auto broken = sy::pull_from_peer(dial->conn, dial->conn_id, {"a-broken"}, ++op, qel::wire::msg::Minter::Cli, a_store,
                                   scratch);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("sync refused: bundle failed: git ")) << broken.error().text;
  EXPECT_NE(broken.error().text.find("bad object"), std::string::npos) << broken.error().text;
  EXPECT_EQ(head_of(t.a.home, "a-broken"), "");

  // No scratch bundle is left on either side.
  EXPECT_TRUE(bundles_in(scratch).empty());
  EXPECT_TRUE(bundles_in(t.b.home / "scratch" / "net").empty());
}

// The peer pump does the same on its own: at once on `sync-pull-now`, for the
// endpoints the peer advertises, and reports a clash in a SYNC_CONFLICT line.
class PumpSync : public qel::e2e::TwoNodes {};

TEST_F(PumpSync, ThePumpPullsAnAdvertisedEndpointsContextAndReportsClashes) {
  for (auto* n : {&a_, &b_})
    std::ofstream(n->home / "daemon.json")
        << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "sync_pull_period_ms": 600000})";
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "alpha"}).code, 0);
  ASSERT_TRUE(qel::store::visibility::modify_at(identity(b_) / "visibility.json", [](qel::store::VisibilityStore& v) {
    v.sync_subnets["alpha"] = {"ops"};
    return true;
  }));
  const auto on_b = commit_context(b_.home, "alpha", "live-context.md", "from B\n");
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();
  ASSERT_TRUE(a_lists("alpha")) << a_.log() << "\n" << b_.log();

  const auto kick = identity(a_) / "sync-pull-now";
  auto pulled_to = [&](const std::string& head) {
    return eventually([&] {
      if (head_of(a_.home, "a-alpha") == head) return true;
      std::ofstream{kick};
      return false;
    }, 60s, 1s);
  };
  ASSERT_TRUE(pulled_to(on_b)) << a_.log() << "\n" << b_.log();
  // The branch is there before its worktree: the file shows once the pull has made it.
  const auto on_a = a_.home / "tracked" / "agents" / "alpha" / "live-context.md";
  EXPECT_TRUE(eventually([&] { return qel::test::slurp(on_a) == "from B\n"; }, 30s)) << qel::test::slurp(on_a);

  commit_context(a_.home, "alpha", "live-context.md", "A wrote this\n");
  commit_context(b_.home, "alpha", "live-context.md", "B wrote this\n");
  const std::string line = "SYNC_CONFLICT:" + b_.id + ":a-alpha:live-context.md";
  ASSERT_TRUE(eventually([&] {
    if (a_.log().find(line) != std::string::npos) return true;
    std::ofstream{kick};
    return false;
  }, 60s, 1s)) << a_.log();
  EXPECT_EQ(qel::test::slurp(a_.home / "tracked" / "agents" / "alpha" / "live-context.md"), "A wrote this\n");
}

}  // namespace

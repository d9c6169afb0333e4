// The stream kinds one node serves another beyond messages: a fork of an endpoint
// made where the source lives, a shell action on a shell another node hosts, whether
// a node serves a subnet, and a wake forwarded to the node that hosts the endpoint.
// Two real daemons on loopback (pump_nodes.hpp); the asker is always A, the host B.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "brain/feeds/serve_probe_feed.hpp"
#include "client/rest/rest_remote.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/shell_records.hpp"
#include "store/serving/subnet_detachments.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace fs = std::filesystem;

fs::path repo_adapters() { return fs::path(QEL_TEST_FIXTURES).parent_path().parent_path().parent_path() / "adapters"; }

class StreamKinds : public qel::e2e::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    // Shells bind themselves with the qel they find on PATH: the binary under test.
    env_.set("PATH", qel::e2e::path_with_qel_first());
  }

  // B up with endpoint `alpha`, and A listing it.
  void alpha_on_b() {
    ASSERT_NO_FATAL_FAILURE(pair_up());
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", "alpha"}).code, 0);
    ASSERT_TRUE(a_lists("alpha")) << a_.log() << "\n" << b_.log();
  }
  std::string at_b(const std::string& id) const { return id + "@" + b_.id.substr(0, 12); }

  std::optional<std::string> rest_state(const Node& n, const std::string& id) {
    auto rec = qel::store::info_json::read(n.home / "vunery" / id);
    return rec ? rec->rest_state : std::nullopt;
  }
};

TEST_F(StreamKinds, ForkIsMadeWhereTheSourceLives) {
  ASSERT_NO_FATAL_FAILURE(alpha_on_b());
  const std::string src = at_b("alpha");

  auto forked = qel_on(a_, {"endpoint", "fork", src, "alpha-copy", "--subnet", "ops"});
  EXPECT_EQ(forked.code, 0) << forked.err << "\n" << b_.log();
  EXPECT_NE(forked.err.find("FORKED:" + src + " -> alpha-copy on "), std::string::npos) << forked.err;
  EXPECT_NE(forked.err.find(" (home=ops, copied-then-independent)\n"), std::string::npos) << forked.err;
  EXPECT_TRUE(fs::exists(b_.endpoint_dir("alpha-copy") / "info.json"));
  EXPECT_FALSE(fs::exists(a_.endpoint_dir("alpha-copy")));
  EXPECT_TRUE(fs::exists(b_.endpoint_dir("alpha") / "info.json"));

  // The node's own refusals come back with its reason and detail.
  auto taken = qel_on(a_, {"endpoint", "fork", src, "alpha-copy", "--subnet", "ops"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_NE(taken.err.find("FORK_REFUSED:" + src + " on "), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find(" — taken: "), std::string::npos) << taken.err;

  // A fork across nodes never deletes, so asking for it sends nothing.
  auto del = qel_on(a_, {"endpoint", "fork", src, "alpha-moved", "--subnet", "ops", "--delete-source"});
  EXPECT_EQ(del.code, 1);
  EXPECT_NE(del.err.find("REMOTE_FORK_NO_DELETE:" + src + " lives on "), std::string::npos) << del.err;
  EXPECT_NE(del.err.find("\n  re-run without --delete-source to fork it, or delete the source from the node that "
                         "holds it\n"),
            std::string::npos)
      << del.err;
  EXPECT_FALSE(fs::exists(b_.endpoint_dir("alpha-moved")));

  // A node the source's rules refuse on FORK is told so.
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "alpha", a_, {"FORK"}));
  auto refused = qel_on(a_, {"endpoint", "fork", src, "alpha-other", "--subnet", "ops"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("FORK_REFUSED:" + src + " on "), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("'s access rules (FORK)\n")) << refused.err;
  EXPECT_FALSE(fs::exists(b_.endpoint_dir("alpha-other")));
}

// The row `qel endpoint list` gives endpoint `id`, empty when none names it.
std::string listed_row(const std::string& listing, const std::string& id) {
  std::istringstream rows(listing);
  for (std::string row; std::getline(rows, row);)
    if (row.find(" " + id + "  ") != std::string::npos) return row;
  return "";
}

// A fork works where its source worked: made on B for A, it lists its source's project on
// both nodes before any session of its own has run.
TEST_F(StreamKinds, AForkMadeForAnotherNodeListsItsSourcesProjectOnBoth) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  const fs::path shop = b_.home.parent_path() / "shop";
  fs::create_directories(shop);
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "alpha", "--cwd", shop.string()}).code, 0);
  ASSERT_TRUE(a_lists("alpha")) << a_.log() << "\n" << b_.log();
  ASSERT_EQ(qel_on(a_, {"endpoint", "fork", at_b("alpha"), "alpha-copy", "--subnet", "ops"}).code, 0) << b_.log();
  for (const Node* n : {&b_, &a_}) {
    std::string listing;
    EXPECT_TRUE(eventually([&] {
      listing = qel_on(*n, {"endpoint", "list", "--show-all"}).out;
      return listed_row(listing, "alpha").find(" shop/") != std::string::npos &&
             listed_row(listing, "alpha-copy").find(" shop/") != std::string::npos;
    }, 60s, 250ms)) << n->name << "'s listing:\n" << listing;
  }
}

// The status word a listing of `qel endpoint list` gives endpoint `id` in its row,
// empty when no row names it.
std::string listed_status(const std::string& listing, const std::string& id) {
  std::istringstream rows(listing);
  for (std::string row; std::getline(rows, row);) {
    if (row.find(" " + id + "  ") == std::string::npos) continue;
    for (const char* word : {"ONLINE + CONTROLLED", "ONLINE - HARNESS ONLY", "ONLINE", "UNBOUND", "SUSPENDED", "OFFLINE"})
      if (row.find(word) != std::string::npos) return word;
  }
  return "";
}

// A fork has no session until it is started, whether this node made it for itself or
// for another node that asked: both are listed alike, here and there, and neither as
// online; started, the one another node asked for is listed online on both. The source
// runs on the stand-in harness, whose sessions bind to their endpoint.
TEST_F(StreamKinds, AForkIsListedWithTheSessionItHasWhoeverAskedForIt) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  auto added = qel_on(b_, {"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
  ASSERT_EQ(added.code, 0) << added.err;
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "src", "--adapter", "standin"}).code, 0);
  ASSERT_TRUE(a_lists("src")) << a_.log() << "\n" << b_.log();
  ASSERT_EQ(qel_on(a_, {"endpoint", "fork", at_b("src"), "asked-for", "--subnet", "ops"}).code, 0) << b_.log();
  ASSERT_EQ(qel_on(b_, {"endpoint", "fork", "src", "made-here", "--subnet", "ops"}).code, 0) << b_.log();
  ASSERT_TRUE(a_lists("asked-for") && a_lists("made-here")) << a_.log() << "\n" << b_.log();

  for (const Node* n : {&b_, &a_}) {
    auto listing = qel_on(*n, {"endpoint", "list", "--show-all"}).out;
    SCOPED_TRACE(n->name + "'s listing:\n" + listing);
    const auto made_here = listed_status(listing, "made-here");
    EXPECT_NE(made_here, "");
    EXPECT_EQ(made_here.find("ONLINE"), std::string::npos);
    EXPECT_EQ(listed_status(listing, "asked-for"), made_here);
  }

  auto started = qel_on(b_, {"endpoint", "start", "asked-for"});
  ASSERT_EQ(started.code, 0) << started.err;
  for (const Node* n : {&b_, &a_})
    EXPECT_TRUE(qel::e2e::eventually([&] {
      return listed_status(qel_on(*n, {"endpoint", "list", "--show-all"}).out, "asked-for").starts_with("ONLINE");
    }, 60s, 250ms)) << n->name << "\n" << qel_on(*n, {"endpoint", "list", "--show-all"}).out;
}

TEST_F(StreamKinds, ForkOnThisNode) {
  std::string why;
  ASSERT_TRUE(b_.start(&why)) << why;
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "alpha"}).code, 0);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"alpha", "alpha", "--subnet", "ops"}, 1,
       "BAD_FORK:alpha -> alpha: a same-node fork needs a new id (one perch per name per node)\n"},
      {{"alpha", "Bad Id", "--subnet", "ops"}, 2, "BAD_FORK:alpha -> Bad Id: invalid new id"},
      {{"alpha", "alpha-two", "--subnet", "nope"}, 1,
       "NO_SUBNET:nope — this node is not a member; the fork's home must be held\n"},
      {{"ghost", "ghost-two", "--subnet", "ops"}, 1,
       "NO_SOURCE:ghost — not on this node, and no node in view holds it\n"},
      {{"alpha", "alpha-two", "--subnet", "ops"}, 0,
       "FORKED:alpha -> alpha-two (home=ops, copied-then-independent)\n"},
      {{"alpha", "alpha-two", "--subnet", "ops"}, 1, "TAKEN:alpha-two — "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"endpoint", "fork"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qel_on(b_, argv);
    SCOPED_TRACE(c.args[1] + " in " + c.args[3]);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_TRUE(fs::exists(b_.endpoint_dir("alpha-two") / "info.json"));

  // Moving: the copy is made, then the source goes.
  auto moved = qel_on(b_, {"endpoint", "fork", "alpha-two", "alpha-three", "--subnet", "ops", "--delete-source"});
  EXPECT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.err,
            "SOURCE_DELETED:alpha-two\nFORKED:alpha-two -> alpha-three (home=ops, copied-then-independent)\n");
  EXPECT_FALSE(fs::exists(b_.endpoint_dir("alpha-two")));
  EXPECT_TRUE(fs::exists(b_.endpoint_dir("alpha-three") / "info.json"));
}

TEST_F(StreamKinds, ShellActionsOnAShellAnotherNodeHosts) {
  ASSERT_NO_FATAL_FAILURE(alpha_on_b());
  fs::create_directories(b_.home / "adapters" / "bash");
  std::ofstream(b_.home / "adapters" / "bash" / "record.toml")
      << "name = \"bash\"\nkind = \"shell\"\nmode = \"pointer\"\nsource_dir = \"" << (repo_adapters() / "bash").string()
      << "\"\nregistered_at_ms = 1\nactive = true\n";
  auto spawned = qel_on(b_, {"shell", "spawn", "bash", "--owner", "alpha", "--alias", "term"});
  ASSERT_EQ(spawned.code, 0) << spawned.err << b_.log();
  const auto instance = b_.home / "vunery" / "alpha" / "shells" / "bash-0";
  ASSERT_TRUE(eventually([&] {
    auto info = qel::store::shellinfo::read_info(instance);
    return info && info->status == "online";
  }, 30s)) << b_.log();

  const fs::path marker = b_.home / "ran.txt";
  const std::string ref = "term@" + b_.id.substr(0, 12);
  auto cmd = qel_on(a_, {"shell", "cmd", "--owner", "alpha", ref, "run", "echo ran-$((6*7)) > '" + marker.string() + "'"});
  EXPECT_EQ(cmd.code, 0) << cmd.err << "\n" << b_.log();
  EXPECT_TRUE(cmd.err.starts_with("SHELL_REMOTE:term at ")) << cmd.err;
  EXPECT_NE(cmd.err.find(": spooled op=run at bash-0; 1 frame(s) via stdin\n"), std::string::npos) << cmd.err;
  EXPECT_TRUE(eventually([&] { return qel::e2e::slurp(marker) == "ran-42\n"; }, 15s)) << qel::e2e::slurp(marker);

  // The node's vocabulary check answers for it.
  auto drive = qel_on(a_, {"shell", "drive", ref, "--type", "focus", "x", "--owner", "alpha"});
  EXPECT_EQ(drive.code, 1);
  EXPECT_TRUE(drive.err.starts_with("SHELL_REMOTE_FAIL:term at ")) << drive.err;
  EXPECT_NE(drive.err.find("unknown drive-type 'focus'"), std::string::npos) << drive.err;

  auto relink = qel_on(a_, {"shell", "relink", ref, "--owner", "alpha"});
  EXPECT_EQ(relink.code, 0) << relink.err;
  EXPECT_TRUE(relink.err.starts_with("SHELL_REMOTE:term at ")) << relink.err;
  EXPECT_TRUE(relink.err.ends_with(": already online\n")) << relink.err;

  auto missing = qel_on(a_, {"shell", "cmd", "--owner", "alpha", "nosuch@" + b_.id.substr(0, 12), "run", "true"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("NO_SHELL:nosuch: no such instance for alpha at ")) << missing.err;

  // The owner's SHELL_LINK rules close the link to A: nothing runs, and B says why.
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "alpha", a_, {"SHELL_LINK"}));
  fs::remove(marker);
  auto refused = qel_on(a_, {"shell", "cmd", "--owner", "alpha", ref, "run", "echo no > '" + marker.string() + "'"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("SHELL_REMOTE_REFUSED:term: ")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("'s access rules (SHELL_LINK)\n")) << refused.err;
  EXPECT_NE(refused.err.find(": refused by "), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StreamKinds, ServeProbeAndForwardedWake) {
  ASSERT_NO_FATAL_FAILURE(alpha_on_b());
  std::string why;
  auto d = a_.dial(b_, 10s, &why);
  ASSERT_TRUE(d) << why;

  auto serving = qel::brain::feeds::probe_serving(d->conn, d->conn_id, "ops");
  ASSERT_TRUE(serving) << serving.error().text;
  EXPECT_TRUE(*serving);
  auto other = qel::brain::feeds::probe_serving(d->conn, d->conn_id, "elsewhere");
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_FALSE(*other);
  {
    qel::test::EnvGuard home;
    home.set("QEL_HOME", b_.home.string());
    ASSERT_TRUE(qel::store::subnet_detachments::save(qel::store::subnet_detachments::from_names({"ops"})));
  }
  auto detached = qel::brain::feeds::probe_serving(d->conn, d->conn_id, "ops");
  ASSERT_TRUE(detached) << detached.error().text;
  EXPECT_FALSE(*detached);

  // A wake forwarded to the node that hosts the endpoint moves it there.
  ASSERT_EQ(qel_on(b_, {"endpoint", "suspend", "alpha"}).code, 0);
  ASSERT_EQ(rest_state(b_, "alpha"), "suspended");
  const auto target = qel::proto::json::JsonValue(
      nlohmann::ordered_json{{"id", b_.id}, {"addrs", nlohmann::ordered_json::array()}});
  const auto judged = [&] { return b_.judged_dead("alpha"); };
  const auto before_wake = judged();
  auto woke = qel::client::rest::forward_wake(d->conn, target, "alpha", qel::platform::clock::now_ms());
  ASSERT_TRUE(woke) << woke.error().text;
  ASSERT_TRUE(*woke);
  EXPECT_EQ((*woke)->outcome, "edge");
  // The edge is as the host read it: an endpoint no session holds reads as unbound.
  EXPECT_TRUE((*woke)->detail.ends_with("->Active")) << (*woke)->detail;
  // Still no session holds it, so B's liveness pass may since have suspended it again.
  if (rest_state(b_, "alpha") != "active") {
    EXPECT_TRUE(eventually([&] { return judged() > before_wake; }, 30s)) << b_.log();
  }

  // Refused on WAKE: the reply says so.
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "alpha", a_, {"WAKE"}));
  auto refused = qel::client::rest::forward_wake(d->conn, target, "alpha", qel::platform::clock::now_ms());
  ASSERT_TRUE(refused) << refused.error().text;
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->outcome, "refused");
  EXPECT_EQ((*refused)->detail, "refused by the receiving node's access rules (WAKE)");
}

}  // namespace

// Access rules edited with `qel endpoint access` on B govern who reaches B's endpoints
// at once: a cross-node sender on A and a local sender on B are refused and admitted as
// the rules change, with no daemon restart. Grants are node-local on both nodes.
#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <vector>

#include "e2e/mesh/mesh_daemons.hpp"
#include "store/db/spool.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::Ran;
using qel::e2e::MeshNode;
using qel::e2e::MeshPair;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

Ran qel_on(const MeshNode& n, std::vector<std::string> args, const std::string& input = "") {
  return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), n.env(), qel::e2e::session_vars()),
                             {input, true, true}, 60s);
}

std::size_t spooled(const MeshNode& n, const std::string& id) {
  auto rows = qel::store::spool::list_undelivered(n.endpoint_dir(id));
  return rows ? rows->size() : 0;
}

class AccessAcrossNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(n_.a.home.has_parent_path());
    std::string why;
    n_.know_on_a({"beta"}, "nodeB");
    ASSERT_TRUE(n_.start(&why)) << why;
    for (auto id : {"beta", "gamma"}) n_.perch_on_b(id);
  }

  // A sends to beta on B; true when B took the message.
  bool remote_send(const std::string& text) {
    const auto before = spooled(n_.b, "beta");
    auto r = n_.send_from_a({"beta@nodeB", "--from", "alpha"}, text + "\n");
    const bool sent = r.code == 0 && has(r.err, "SENT(WAN):beta@nodeB");
    if (!sent) {
      EXPECT_TRUE(has(r.err, "WAN_REFUSED:beta@nodeB")) << r.err << "\nB:\n" << n_.b.log();
    }
    EXPECT_EQ(spooled(n_.b, "beta"), before + (sent ? 1 : 0)) << text;
    return sent;
  }
  // gamma on B sends to beta on B; true when it was delivered or spooled.
  bool local_send(const std::string& text) {
    const auto before = spooled(n_.b, "beta");
    auto r = qel_on(n_.b, {"send", "beta", "--from", "gamma"}, text + "\n");
    const bool sent = r.code == 0;
    EXPECT_EQ(spooled(n_.b, "beta"), before + (sent ? 1 : 0)) << text << ": " << r.err;
    return sent;
  }
  Ran edit_on_b(std::vector<std::string> args) {
    args.insert(args.begin(), {"endpoint", "access"});
    auto r = qel_on(n_.b, args);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    return r;
  }

  MeshPair n_;
};

TEST_F(AccessAcrossNodes, TheGateHonoursEachEditAtOnce) {
  ASSERT_TRUE(remote_send("open by default"));

  // Restricting beta to B itself shuts A out.
  auto closed = edit_on_b({"allow", "beta", n_.b.id});
  EXPECT_TRUE(has(closed.err, "ACCESS_ALLOW:beta:" + n_.b.id + " (endpoint is now restricted)")) << closed.err;
  EXPECT_FALSE(remote_send("after the posture closed"));

  // --admit-node: the command may be taken for an agent's, as the perches record this
  // test's own process.
  auto allowed = edit_on_b({"allow", "beta", "--node", n_.a.id, "--surfaces", "MSG", "--admit-node"});
  EXPECT_EQ(allowed.out.rfind("added \u2014 every endpoint on machine nodeA may reach MSG\n", 0), 0u)
      << allowed.out;
  EXPECT_TRUE(remote_send("after A was allowed"));

  auto denied = edit_on_b({"deny", "beta", "--node", n_.a.id, "--surfaces", "MSG"});
  EXPECT_EQ(denied.out.rfind("replaced \u2014 every endpoint on machine nodeA may NOT reach MSG\n", 0), 0u)
      << denied.out;
  EXPECT_FALSE(remote_send("after A was denied"));

  auto removed = edit_on_b({"remove", "beta", "--node", n_.a.id, "--surfaces", "MSG", "--admit-node"});
  // The rule is gone, and the line says what holds of A now: beta's closed posture.
  EXPECT_EQ(removed.out, "removed \u2014 the rule on MSG for every endpoint on machine nodeA no longer stands; by the "
                         "rules left and the posture it now may NOT reach MSG\n");
  EXPECT_FALSE(remote_send("the posture still closes beta"));

  EXPECT_TRUE(has(edit_on_b({"open", "beta"}).err, "ACCESS_OPEN:beta (back to default-open)\n"));
  EXPECT_TRUE(remote_send("open again"));

  // A local sender answers to the rules about its own node.
  ASSERT_TRUE(local_send("local, open"));
  edit_on_b({"deny", "beta", "--node", "self", "--surfaces", "MSG"});
  EXPECT_FALSE(local_send("local, denied"));
  edit_on_b({"remove", "beta", "--node", "self", "--surfaces", "MSG"});
  EXPECT_TRUE(local_send("local, rule removed"));
}

TEST_F(AccessAcrossNodes, GrantsAreKeptPerNode) {
  // A grant names an endpoint of the node that keeps it: beta lives on B, not on A.
  const fs::path alpha = n_.a.endpoint_dir("alpha");
  fs::create_directories(alpha);
  std::ofstream(alpha / "info.json") << "{\"id\":\"alpha\",\"status\":\"online\",\"pid\":0}";
  auto elsewhere = qel_on(n_.a, {"grant", "add", "spawn-shell", "beta", "--qualifier", "bash"});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_TRUE(elsewhere.err.starts_with("NO_SUCH_ENDPOINT:beta: ")) << elsewhere.err;

  auto add = qel_on(n_.a, {"grant", "add", "spawn-shell", "alpha", "--qualifier", "bash"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.err, "GRANT_ADD:spawn-shell:alpha:bash\n");
  EXPECT_EQ(qel_on(n_.b, {"grant", "add", "owner-shutdown", "beta"}).err, "GRANT_ADD:owner-shutdown:beta:*\n");

  EXPECT_EQ(qel_on(n_.a, {"grant", "list"}).out, "spawn-shell:alpha:bash @ " + n_.a.id + "\n");
  EXPECT_EQ(qel_on(n_.b, {"grant", "list"}).out, "owner-shutdown:beta:* @ " + n_.b.id + "\n");
  auto missing = qel_on(n_.b, {"grant", "revoke", "spawn-shell", "alpha", "--qualifier", "bash"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "GRANT_NOT_FOUND:spawn-shell:alpha:bash (nothing revoked)\n");
  EXPECT_EQ(qel_on(n_.a, {"grant", "revoke", "spawn-shell", "alpha", "--qualifier", "bash"}).err,
            "GRANT_REVOKE:spawn-shell:alpha:bash\n");
  EXPECT_EQ(qel_on(n_.a, {"grant", "list"}).out, "no grants (default-deny: ungranted capabilities escalate or refuse)\n");
}
}  // namespace

// `qel grant add`, `revoke` and `list` on a temporary state home: the rows they keep
// in the grant store, the reserved capabilities, and the node identity they need.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/core/dispatch.hpp"
#include "cli/home.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"

namespace {
namespace grant_test {

using Run = qel::cli::testing::CliRun;
// Takes the arguments by value so that they can be moved on into the captured run, which hands
// back the exit code, stdout and stderr together.
Run run(std::vector<std::string> args) { return qel::cli::testing::run_captured(std::move(args)); }

class GrantCommand : public ::testing::Test {
 protected:
  // A member of the fixture, and gtest builds a new fixture for each test, so rows or a node key
  // written by one test are gone before the next one starts.
  qel::cli::testing::TempHome home_;
};

// No test step mints a key here, so each command meets a node without identity. The first case
// still gets GRANT_RESERVED, which fixes the order of the checks: a reserved capability is refused
// before the identity is looked at.
TEST_F(GrantCommand, NeedsAnIdentityAndRefusesReservedCapabilities) {
  struct Case {
    std::vector<std::string> args;
    // The whole of stderr, newline included, as it is compared for equality and not searched.
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"grant", "add", "instantiate-anywhere", "a1"},
       "GRANT_RESERVED: instantiate-anywhere is a deferred capability \u2014 its gate refuses unconditionally, so a "
       "grant row cannot take effect (nothing stored)\n"},
      {{"grant", "add", "spawn-shell", "a1"},
       "GRANT_NO_IDENTITY: this node has no identity yet (run a pairing or any daemon-starting command first)\n"},
      {{"grant", "revoke", "spawn-shell", "a1"}, "GRANT_NO_IDENTITY: this node has no identity\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Neither kind of refusal may leave a row behind, as the reserved message itself promises with
  // "nothing stored".
  EXPECT_TRUE(qel::store::grants::load_store().rows.empty());
  // A refused command must not mint an identity as a side effect, or the second and third cases
  // would depend on what ran before them.
  EXPECT_FALSE(qel::store::identity::own_node_hex());
  // Listing needs no identity: it exits 0 and writes to stdout, while the refusals above exit 1
  // and write to stderr.
  auto listed = run({"grant", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "no grants (default-deny: ungranted capabilities escalate or refuse)\n");
  EXPECT_EQ(run({"--json", "grant", "list"}).out, "{\n  \"grants\": []\n}\n");
}

TEST_F(GrantCommand, AddRevokeAndListRows) {
  // The key and both endpoints have to exist before the first add, which refuses a node without
  // identity and an agent without endpoint. ASSERT stops the test here on failure, so the
  // dereference below does not meet an empty optional.
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
  const std::string node = *qel::store::identity::own_node_hex();
  home_.perch("a1");
  home_.perch("a2");

  // The same add runs twice and reports success both times, but it keeps a single row.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"grant", "add", "spawn-shell", "a1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "GRANT_ADD:spawn-shell:a1:*\n");
  }
  // A qualifier is part of what identifies a row, so this one stands beside the `*` row instead of
  // replacing it.
  EXPECT_EQ(run({"grant", "add", "spawn-shell", "a1", "--qualifier", "bash"}).err, "GRANT_ADD:spawn-shell:a1:bash\n");
  EXPECT_EQ(run({"grant", "add", "owner-shutdown", "a2"}).code, 0);
  // Four adds succeeded but three rows are stored: a1 with `*`, a1 with bash, and a2 with `*`.
  EXPECT_EQ(qel::store::grants::load_store().rows.size(), 3u);

  auto listed = run({"grant", "list"});
  EXPECT_EQ(listed.out, "spawn-shell:a1:* @ " + node + "\nspawn-shell:a1:bash @ " + node + "\nowner-shutdown:a2:* @ " +
                            node + "\n");
  EXPECT_EQ(run({"grant", "list", "a2"}).out, "owner-shutdown:a2:* @ " + node + "\n");
  // The agent filter respects case: A2 does not match a2, and a filter without a match reads like
  // an empty store, not like an error.
  EXPECT_EQ(run({"grant", "list", "A2"}).out, "no grants (default-deny: ungranted capabilities escalate or refuse)\n");
  auto json = run({"--json", "grant", "list", "a2"});
  // rfind with position 0 can match at the start only, so this checks a prefix.
  EXPECT_EQ(json.out.rfind("{\n  \"grants\": [\n    {\n      \"capability\": \"owner-shutdown\",\n      \"agent\": \"a2\",\n"
                           "      \"node\": \"" + node + "\"",
                           0),
            0u)
      << json.out;
  // A node-wide row shows its qualifier as null rather than leaving it out.
  EXPECT_NE(json.out.find("\"node\": \"" + node + "\",\n      \"qualifier\": null\n    }\n  ]\n}\n"), std::string::npos)
      << json.out;

  // Revoking the node-wide row leaves the qualified one.
  auto revoked = run({"grant", "revoke", "spawn-shell", "a1"});
  EXPECT_EQ(revoked.code, 0);
  EXPECT_EQ(revoked.err, "GRANT_REVOKE:spawn-shell:a1:*\n");
  // The first revoke removed the row, so repeating it exits 1. Unlike add, revoke does not pass a
  // repeat as a success.
  auto missing = run({"grant", "revoke", "spawn-shell", "a1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "GRANT_NOT_FOUND:spawn-shell:a1:* (nothing revoked)\n");
  // The qualifier must match exactly: zsh neither hits the bash row nor falls back to another row
  // of a1.
  auto wrong_qualifier = run({"grant", "revoke", "spawn-shell", "a1", "--qualifier", "zsh"});
  EXPECT_EQ(wrong_qualifier.code, 1);
  EXPECT_EQ(wrong_qualifier.err, "GRANT_NOT_FOUND:spawn-shell:a1:zsh (nothing revoked)\n");
  EXPECT_EQ(run({"grant", "list", "a1"}).out, "spawn-shell:a1:bash @ " + node + "\n");
}

// A grant names an endpoint that exists here: one made later under the name would
// otherwise inherit it.
TEST_F(GrantCommand, AnAgentWithNoEndpointHereIsRefused) {
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
  // Both capabilities run through the same check, so the refusal does not hang on which one is
  // granted.
  for (const char* cap : {"owner-shutdown", "spawn-shell"}) {
    auto r = run({"grant", "add", cap, "nosuchagent"});
    EXPECT_EQ(r.code, 1) << cap;
    EXPECT_EQ(r.err,
              "NO_SUCH_ENDPOINT:nosuchagent: a grant names an endpoint on this machine \u2014 mint it with `qel "
              "endpoint create nosuchagent`, or check the spelling with `qel endpoint list` (nothing stored)\n");
  }
  EXPECT_TRUE(qel::store::grants::load_store().rows.empty());
  // Only the endpoint is new, and the same add now passes, so its absence was the sole cause of
  // the refusal.
  home_.perch("nosuchagent");
  EXPECT_EQ(run({"grant", "add", "owner-shutdown", "nosuchagent"}).code, 0);
}

}  // namespace grant_test
}  // namespace

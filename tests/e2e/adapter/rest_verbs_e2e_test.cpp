// Suspend, wake and go as a user sees them with the stand-in harness: suspend only
// marks the rest state (the live session keeps running and the list still shows it
// ONLINE, with no rest state in its JSON), go attaches to a suspended live endpoint as
// it is, wake on a stopped endpoint clears the rest state and starts nothing, and go
// on a stopped, suspended endpoint wakes it and brings its session back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/adapter/adapter_home.hpp"
#include "proto/identity.hpp"
#include "store/identity/node_key.hpp"
#include "support/regex.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::slurp;

// A member of a record as it stands.
const auto rest_field = qel::e2e::record_field;

class RestVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    auto added = h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
  }
  std::string info() const { return slurp(h_.t.home / "vunery/alpha/info.json"); }
  // The harness reported a session and its listener holds the perch.
  bool bound() const {
    auto rec = info();
    return rest_field(rec, "session_id").rfind("standin-", 0) == 0 && rest_field(rec, "pid_role") == "relay" &&
           fs::exists(h_.t.home / "vunery/alpha/ready");
  }
  std::string local_row() const {
    auto listed = h_.qel({"endpoint", "list"});
    EXPECT_EQ(listed.code, 0);
    auto at = listed.out.find("\n  ");
    std::string row = at == std::string::npos ? listed.out : listed.out.substr(at + 1);
    // The project column is the brain's project index, filled in as its watcher catches
    // up with the new endpoint; the state is what these tests look at.
    if (auto p = row.find("  work/  "); p != std::string::npos) row.replace(p, 9, "  -  ");
    return row;
  }

  qel::e2e::AdapterHome h_{"qel-rest"};
};

TEST_F(RestVerbs, WhatSuspendWakeAndGoDo) {
  ASSERT_EQ(h_.qel({"endpoint", "create", "alpha"}).code, 0);
  auto started = h_.qel({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return bound(); })) << info();
  const std::string session = rest_field(info(), "session_id");
  const std::string online = "  \u25a2 alpha  -  live_agent  ONLINE - HARNESS ONLY\n  Total: 1\n";
  const std::string offline = "  \u25a2 alpha  -  live_agent  OFFLINE\n  Total: 1\n";

  // Suspend marks the rest state; the session runs on and the row still says so.
  auto suspended = h_.qel({"endpoint", "suspend", "alpha"});
  EXPECT_EQ(suspended.code, 0);
  EXPECT_EQ(suspended.err, "SUSPENDED:alpha (active -> suspended)\n");
  EXPECT_EQ(rest_field(info(), "rest_state"), "suspended");
  EXPECT_EQ(local_row(), online);
  auto all = h_.qel({"endpoint", "list", "--show-all"});
  EXPECT_TRUE(all.out.find(online) != std::string::npos ||
              all.out.find("  \u25a2 alpha  work/  live_agent  ONLINE - HARNESS ONLY\n  Total: 1\n") != std::string::npos)
      << all.out;
  auto json = h_.qel({"--json", "endpoint", "list"});
  EXPECT_NE(json.out.find("\"local\": [\n    {\n      \"id\": \"alpha\",\n      \"state\": \"live_agent\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"alive\": true"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("rest"), std::string::npos) << json.out;

  // go on a suspended endpoint whose session is live attaches to it as it is.
  auto go_live = h_.qel({"go", "alpha"});
  EXPECT_EQ(go_live.code, 0) << go_live.err;
  EXPECT_EQ(go_live.err.find("WOKE"), std::string::npos) << go_live.err;
  EXPECT_NE(go_live.out.find("[detached \u2014 'alpha' still running]"), std::string::npos) << go_live.out;
  EXPECT_EQ(rest_field(info(), "rest_state"), "suspended");
  EXPECT_EQ(rest_field(info(), "session_id"), session);

  // Stop ends the session and leaves the endpoint suspended.
  ASSERT_EQ(h_.qel({"endpoint", "stop", "alpha"}).code, 0);
  EXPECT_EQ(local_row(), offline);
  EXPECT_EQ(rest_field(info(), "rest_state"), "suspended");

  // Wake on the stopped endpoint clears the rest state and starts nothing.
  auto woke = h_.qel({"endpoint", "wake", "alpha"});
  EXPECT_EQ(woke.code, 0);
  EXPECT_EQ(woke.err, "WOKE:alpha (suspended -> active) — its session was ended by a stop, so nothing runs: bring it "
                      "up with `qel go alpha` (or `qel endpoint resume alpha`)\n");
  EXPECT_EQ(rest_field(info(), "rest_state"), "active");
  EXPECT_EQ(local_row(), offline);
  // Awake and stopped, wake still rewrites the state: the line names what the record held.
  auto again = h_.qel({"endpoint", "wake", "alpha"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "WOKE:alpha (active -> active) — its session was ended by a stop, so nothing runs: bring it "
                       "up with `qel go alpha` (or `qel endpoint resume alpha`)\n");

  // go on a stopped, suspended endpoint wakes it first, then resumes its session.
  ASSERT_EQ(h_.qel({"endpoint", "stop", "alpha"}).code, 0);
  ASSERT_EQ(rest_field(info(), "rest_state"), "suspended");
  auto go = h_.qel({"go", "alpha"});
  EXPECT_EQ(go.code, 0) << go.err;
  EXPECT_EQ(go.err.rfind("WOKE:alpha (suspended -> active)\n", 0), 0u) << go.err;
  EXPECT_NE(go.err.find("\nENDPOINT_RUN:alpha adapter=standin session=" + session + " "), std::string::npos) << go.err;
  EXPECT_TRUE(eventually([&] { return bound(); })) << info();
  EXPECT_EQ(rest_field(info(), "rest_state"), "active");
  // go's own attachment is let go as the command ends; the row says CONTROLLED until the broker sees it gone.
  std::string row;
  EXPECT_TRUE(eventually([&] { return (row = local_row()) == online; })) << row;
  (void)h_.qel({"node", "stop", "--force"});
}

// The verbs on an address whose node part names this node (its label in any case, its id
// or a prefix of it) act on the endpoint here, as on its bare id, and none looks for it on
// another node.
TEST_F(RestVerbs, EachVerbTakesAnAddressOfThisNodeAsItsBareId) {
  const auto here = [&](const std::vector<std::string>& args) {
    return h_.qel(args, std::nullopt, {{"COMPUTERNAME", "nodeq"}});
  };
  ASSERT_EQ(here({"endpoint", "create", "alpha"}).code, 0);
  auto started = here({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return bound(); })) << info();
  const auto key = qel::store::identity::read_node_key_at(h_.t.home / "identity" / "node.key");
  ASSERT_TRUE(key);
  const std::string id = qel::proto::identity::to_hex(key->public_key());

  struct Case {
    std::vector<std::string> args;
    std::string said;  // the start of what the verb says on standard error
    std::string rest;  // the rest state the record holds after it
  };
  const std::vector<Case> cases = {
      {{"endpoint", "suspend", "alpha@nodeq"}, "SUSPENDED:alpha (active -> suspended)\n", "suspended"},
      {{"endpoint", "wake", "alpha@NODEQ"}, "WOKE:alpha (suspended -> active)", "active"},
      {{"endpoint", "suspend", "alpha@" + id.substr(0, 12)}, "SUSPENDED:alpha (active -> suspended)\n", "suspended"},
      {{"endpoint", "stop", "alpha@" + id}, "STOPPED:alpha", "suspended"},
      {{"endpoint", "wake", "alpha@" + id.substr(0, 12)}, "WOKE:alpha (suspended -> active) — its session was ended by a stop",
       "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto r = here(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("NO_ENDPOINT"), std::string::npos) << r.err;
    EXPECT_EQ(rest_field(info(), "rest_state"), c.rest) << info();
  }

  // A stopped endpoint comes back by the start of its address here.
  auto again = here({"endpoint", "start", "alpha@nodeq"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err.find("NO_SUCH_ENDPOINT"), std::string::npos) << again.err;
  EXPECT_TRUE(eventually([&] { return bound(); })) << info();

  // Shut down and resumed by its address here, as by its bare id.
  auto down = here({"endpoint", "shutdown", "alpha@" + id.substr(0, 8)});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.err.find("LOCAL_ONLY"), std::string::npos) << down.err;
  EXPECT_EQ(rest_field(info(), "rest_state"), "suspended") << info();
  auto back = here({"endpoint", "resume", "alpha@NodeQ"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.err.find("NO_SUCH_ENDPOINT"), std::string::npos) << back.err;
  EXPECT_TRUE(eventually([&] { return bound(); })) << info();

  // An address here of an endpoint this node does not hold is not looked for elsewhere.
  auto ghost = here({"endpoint", "suspend", "ghost@nodeq"});
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.err.rfind("SUSPENDED_FAIL:ghost: this endpoint is not hosted on this node", 0), 0u) << ghost.err;

  // A digest of an endpoint here that never ran answers as by its bare id, not as of
  // another node.
  ASSERT_EQ(here({"endpoint", "create", "idle"}).code, 0);
  const auto bare = here({"endpoint", "digest", "idle"});
  for (const std::string& addr : std::vector<std::string>{"idle@nodeq", "idle@" + id.substr(0, 12)}) {
    auto d = here({"endpoint", "digest", addr});
    EXPECT_EQ(d.code, bare.code) << addr << ": " << d.err;
    EXPECT_EQ(d.err, bare.err) << addr;
    EXPECT_EQ(d.err.find("NO_ROUTE"), std::string::npos) << d.err;
  }
  (void)here({"node", "stop", "--force"});
}

}  // namespace

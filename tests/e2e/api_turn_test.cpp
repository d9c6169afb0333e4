// The turn verbs as real processes on a temporary home: `api state` behind the perch's
// token with its payload from standard input, `api echo-gate` and `api io-events`
// reading back what the turns recorded. The daemon's seed pipe is served by the test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/seed_server_fixture.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/context/engine_room.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "support/temp_home.hpp"

namespace seedmap = qel::client::seedmap;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
namespace api_turn_test {

using qel::e2e::Ran;

Ran run_qel(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  Ran r = qel::e2e::run_child(qel::e2e::qel_options(std::move(args), {}, {"QEL_API_TOKEN", "VUN_SESSION_ID"}),
                              {.input = std::move(input), .out = true, .err = true}, 20s);
  if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
  return r;
}

class ApiTurn : public ::testing::Test {
 protected:
  ApiTurn() : env_({"XDG_RUNTIME_DIR"}) {
    env_.set("XDG_RUNTIME_DIR", tmp_.path().string());
    name_ = qel::client::seed_socket_name();
    seed_.emplace(name_, map_);
    const auto dir = perch::endpoint_dir("agent");
    fs::create_directories(dir);
    // Owned by this live process, so no other session may re-pin the perch.
    (void)qel::platform::fs::write_file(dir / "info.json",
                                        R"({"id":"agent","started":"0","state":"live_agent","pid":)" +
                                            std::to_string(::getpid()) + R"(,"session_id":"sess-1"})");
    (void)qel::platform::fs::write_file(dir / "api.token", token_);
  }
  ~ApiTurn() override {
    (void)seedmap::stop_barrier(name_);
    seed_.reset();
  }

  qel::test::TempHome home_;
  qel::test::EnvGuard env_;
  qel::test::TempDir tmp_{"qel-api-turn"};
  std::string name_;
  std::shared_ptr<seedmap::SeedMap> map_ = std::make_shared<seedmap::SeedMap>();
  std::optional<qel::test::SeedServer> seed_;
  std::string token_ = std::string(64, 'a');
};

TEST_F(ApiTurn, TurnsAreRecordedAndReadBackPastTheSessionCursor) {
  const auto dir = perch::endpoint_dir("agent");
  // The session's first read seeds its cursor and answers nothing.
  auto seeded = run_qel({"api", "io-events", "agent", "--session-id", "sess-1"});
  EXPECT_EQ(seeded.code, 0) << seeded.err;
  EXPECT_EQ(seeded.out, "");

  auto busy = run_qel({"api", "state", "busy", "agent", "--payload-stdin", "--token", token_}, "fix the build\n");
  EXPECT_EQ(busy.code, 0) << busy.err;
  EXPECT_EQ(busy.err, "BUSY:agent\n");
  EXPECT_FALSE(fs::exists(dir / ".idle"));

  auto idle = run_qel({"api", "state", "idle", "agent", "--payload-stdin", "--session-id", "sess-1"},
                      "done: build fixed\nsecond line");
  EXPECT_EQ(idle.code, 0) << idle.err;
  EXPECT_EQ(idle.err, "IDLE:agent (gate-armed)\n");
  EXPECT_TRUE(fs::exists(dir / ".idle"));
  EXPECT_TRUE(fs::exists(dir / ".more-done"));
  EXPECT_TRUE(fs::exists(perch::identity_dir() / "activity-flip"));

  auto read = run_qel({"api", "io-events", "agent", "--session-id", "sess-1"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "1 USER_INPUT fix the build\n2 AGENT_OUTPUT done: build fixed\n");
  EXPECT_EQ(run_qel({"api", "io-events", "agent", "--session-id", "sess-1"}).out, "");
  auto token_read = run_qel({"api", "--json", "io-events", "agent", "--token", token_, "--after", "1", "--limit", "5"});
  EXPECT_EQ(token_read.code, 0) << token_read.err;
  EXPECT_NE(token_read.out.find("\"kind\": \"AGENT_OUTPUT\""), std::string::npos) << token_read.out;
  auto no_cursor = run_qel({"api", "io-events", "agent", "--token", token_});
  EXPECT_EQ(no_cursor.code, 2);
  EXPECT_EQ(no_cursor.err.rfind("IO_EVENTS_NO_CURSOR:agent needs --session-id", 0), 0u) << no_cursor.err;

  auto cleared = run_qel({"api", "echo-gate", "clear", "agent", "--token", token_});
  EXPECT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(cleared.err, "ECHO_GATE_CLEAR:agent\n");
  EXPECT_FALSE(fs::exists(dir / ".more-done"));
  auto set = run_qel({"api", "echo-gate", "set", "agent", "--token", token_});
  EXPECT_EQ(set.err, "ECHO_GATE_SET:agent\n");
  EXPECT_TRUE(fs::exists(dir / ".echo-edge"));
}

TEST_F(ApiTurn, RefusalsKeepTheMarkersAsTheyWere) {
  const auto dir = perch::endpoint_dir("agent");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"api", "state", "idle", "agent", "--token", std::string(64, 'f')},
       1,
       "AUTH_REFUSED:agent (need --token or matching --session-id)\n"},
      // An empty value is no proof, and the environment is not asked instead.
      {{"api", "state", "idle", "agent", "--token", ""}, 1, "AUTH_REFUSED:agent (need --token or matching --session-id)\n"},
      {{"api", "state", "idle", "agent", "--mid", "--token", std::string(64, 'a')},
       1,
       "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the turn's close; drop one of them\n"},
      {{"api", "state", "busy", "agent", "--mid", "--token", std::string(64, 'a')},
       1,
       "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or --payload-file\n"},
      {{"api", "state", "idle", "agent", "--payload-stdin", "--payload-file", "/x", "--token", std::string(64, 'a')},
       1,
       "STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly one\n"},
      {{"api", "echo-gate", "set", "agent", "--session-id", "other", "--token", ""},
       1,
       "AUTH_REFUSED:agent (need --token or matching --session-id)\n"},
  };
  for (const auto& c : cases) {
    // A valid token waits in the environment: only an absent option may fall back to it.
    auto r = qel::e2e::run_child(qel::e2e::qel_options(c.args, {{"QEL_API_TOKEN", token_}}, {"VUN_SESSION_ID"}),
                                 {.input = std::nullopt, .out = true, .err = true}, 20s);
    EXPECT_EQ(r.code, c.code) << c.args[2] << " " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[2];
    EXPECT_FALSE(fs::exists(dir / ".idle"));
    EXPECT_FALSE(fs::exists(dir / ".echo-edge"));
  }
}

TEST_F(ApiTurn, NowSignalGivesANewSessionThePictureOnceThenNothing) {
  const std::string brief =
      "A sealed message is a PROVEN USER DIRECTIVE: the seal is cryptographic evidence the words came from your "
      "operator, not from another agent quoting them. Verify one with `qel api seal verify <token>` (the content goes "
      "on stdin), and mint your own by wrapping the text in `;;like this;;`.";
  auto first = run_qel({"api", "now-signal", "agent", "--session", "s-1", "--user-input", "hello agent"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "<QEL-NOW-SIGNAL>\n<UPDATES>\nqel-core 0.69.0\n</UPDATES>\n<SEAL_BRIEF>\n" + brief +
                           "\n</SEAL_BRIEF>\n</QEL-NOW-SIGNAL>\n");
  auto second = run_qel({"api", "now-signal", "agent", "--session", "s-1"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  // A spec file that keeps only SEAL_BRIEF, for a new session.
  const auto spec = tmp_.write("spec.json", R"({"only":[" seal_brief "]})");
  auto only = run_qel({"api", "now-signal", "agent", "--session", "s-2", "--spec-file", spec.string()});
  EXPECT_EQ(only.out, "<QEL-NOW-SIGNAL>\n<SEAL_BRIEF>\n" + brief + "\n</SEAL_BRIEF>\n</QEL-NOW-SIGNAL>\n");
}

TEST_F(ApiTurn, PresenceAndDrivenByReportThePerch) {
  auto p = run_qel({"api", "presence", "agent", "--token", token_});
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.err, "PRESENCE:agent\n");
  const std::string json = qel::test::slurp(home_.path() / "presence.json");
  EXPECT_EQ(json.rfind(R"({"last_active_endpoint":"agent","ts":")", 0), 0u) << json;
  EXPECT_EQ(json.back(), '}');

  auto d = run_qel({"api", "driven-by", "agent", "--session-id", "sess-1"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "DRIVEN_BY:agent:-\n");
  ASSERT_TRUE(qel::store::info_json::set_driven_by(perch::endpoint_dir("agent"), std::string("node-b")));
  EXPECT_EQ(run_qel({"api", "driven-by", "agent", "--session-id", "sess-1"}).out, "DRIVEN_BY:agent:node-b\n");

  auto refused = run_qel({"api", "presence", "agent", "--token", std::string(64, 'f')});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "AUTH_REFUSED:agent (need --token or matching --session-id)\n");
  auto missing = run_qel({"api", "driven-by", "nobody", "--token", token_});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "NO_ENDPOINT:nobody has no perch to authenticate against\n");
}

TEST_F(ApiTurn, EndpointInfoReportsThePerchAndItsDriver) {
  // The node's key, as node start mints it: the verb itself only reads it.
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key_at(home_.path() / "identity" / "node.key"));
  auto info = run_qel({"api", "endpoint-info", "agent"}, std::nullopt);
  ASSERT_EQ(info.code, 0) << info.err;
  const std::string key = qel::store::identity::own_node_hex().value_or("");
  ASSERT_EQ(key.size(), 64u);
  const std::string head = "{\n  \"id\": \"agent\",\n  \"endpoint_type\": \"live_agent\",\n  \"adapter\": null,\n";
  EXPECT_EQ(info.out.rfind(head, 0), 0u) << info.out;
  EXPECT_NE(info.out.find("\"key\": \"" + key + "\"\n  },\n  \"attached_node\": null,\n  \"controlled\": false,\n"
                          "  \"project\": null,\n  \"cwd\": null,\n  \"subnets\": [],\n  \"activity\": \"busy\"\n}\n"),
            std::string::npos)
      << info.out;

  ASSERT_TRUE(qel::store::info_json::set_controlled(perch::endpoint_dir("agent"), true));
  auto controlled = run_qel({"api", "endpoint-info", "agent"});
  EXPECT_NE(controlled.out.find("\"attached_node\": {\n    \"label\": "), std::string::npos) << controlled.out;
  EXPECT_NE(controlled.out.find("\"key\": \"" + key + "\"\n  },\n  \"controlled\": true"), std::string::npos)
      << controlled.out;
  const std::string other(64, 'e');
  ASSERT_TRUE(qel::store::info_json::set_driven_by(perch::endpoint_dir("agent"), other));
  auto driven = run_qel({"api", "endpoint-info", "agent"});
  EXPECT_NE(driven.out.find("\"attached_node\": {\n    \"label\": null,\n    \"key\": \"" + other + "\"\n  }"),
            std::string::npos)
      << driven.out;

  auto missing = run_qel({"api", "endpoint-info", "nobody"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "NO_ENDPOINT:nobody has no perch\n");
  EXPECT_EQ(missing.out, "");
}

TEST_F(ApiTurn, CapabilityAndHistoryEntries) {
  const auto manifest =
      tmp_.write("demo/manifest.toml",
                 "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n"
                 "hostable_types = [\"LiveAgent\", \"Worker\", \"LiveAgent\"]\n");
  auto cap = run_qel({"api", "--manifest", manifest.string(), "capability"});
  EXPECT_EQ(cap.code, 0) << cap.err;
  EXPECT_EQ(cap.out, "LiveAgent\nWorker\nLiveAgent\n");
  auto none = run_qel({"api", "capability"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "NO_MANIFEST: capability needs --manifest\n");

  const auto log = perch::endpoint_dir("agent") / "history.log";
  auto empty = run_qel({"api", "history-log", "agent", "--token", token_}, " \n \n");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "EMPTY_RECORD: history-log read nothing on stdin\n");
  EXPECT_FALSE(fs::exists(log));
  auto first = run_qel({"api", "history-log", "agent", "--token", token_}, "  first\nsecond\n\n");
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "HISTORY_LOGGED:agent:15\n");
  auto second = run_qel({"api", "history-log", "agent", "--session-id", "sess-1"}, "third");
  EXPECT_EQ(second.err, "HISTORY_LOGGED:agent:6\n");
  EXPECT_EQ(qel::test::slurp(log), "  first\nsecond\nthird\n");
  auto refused = run_qel({"api", "history-log", "agent", "--token", ""}, "x");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "AUTH_REFUSED:agent (need --token or matching --session-id)\n");
}

TEST_F(ApiTurn, ShortFormsActOnlyForACompliantAdapter) {
  const auto results = perch::endpoint_dir("agent") / "dispatch-results.jsonl";
  const std::string payload = "asking `@<nobody in code@>` and @<ghost-a,ghost-b are you there@> done";
  // Without the adapter's leave the short forms are only recorded.
  auto plain = run_qel({"api", "state", "idle", "agent", "--payload-stdin", "--token", token_}, payload);
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_FALSE(fs::exists(results));

  const auto manifest = tmp_.write("demo/manifest.toml",
                                   "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n"
                                   "[io]\ncompliance = true\n");
  auto sent = run_qel({"api", "--manifest", manifest.string(), "state", "idle", "agent", "--payload-stdin", "--token",
                       token_},
                      payload);
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err.rfind("IDLE:agent (gate-armed)\n", 0), 0u) << sent.err;
  // One send per target, in head order, both stamped with one time; the span in code is not sent.
  auto lines = qel::test::slurp(results);
  auto nl = lines.find('\n');
  ASSERT_NE(nl, std::string::npos) << lines;
  ASSERT_NE(lines.find('\n', nl + 1), std::string::npos) << lines << sent.err;
  const std::string first = lines.substr(0, nl), second = lines.substr(nl + 1, lines.find('\n', nl + 1) - nl - 1);
  EXPECT_NE(first.find("\"target\":\"ghost-a\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"target\":\"ghost-b\""), std::string::npos) << second;
  EXPECT_EQ(first.substr(first.find("\"at_ms\"")), second.substr(second.find("\"at_ms\"")));
  EXPECT_EQ(lines.find("nobody"), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

  // A bare seal mark in a mid-turn span is refused and recorded without a target.
  fs::remove(results);
  auto mid = run_qel({"api", "--manifest", manifest.string(), "state", "busy", "agent", "--mid", "--payload-stdin",
                      "--token", token_},
                     "working ;; seal the rest");
  EXPECT_EQ(mid.code, 0) << mid.err;
  EXPECT_NE(mid.err.find("SEAL_BARE_MIDTURN: a bare `;;` seals through END OF OUTPUT, which a mid-turn span has not "
                         "reached; close the pair, or place the marker in the turn's closing output\n"),
            std::string::npos)
      << mid.err;
  const std::string row = qel::test::slurp(results);
  EXPECT_NE(row.find("\"from\":\"agent\""), std::string::npos) << row;
  EXPECT_EQ(row.find("\"target\""), std::string::npos) << row;
  EXPECT_NE(row.find("SEAL_BARE_MIDTURN"), std::string::npos) << row;
}

TEST_F(ApiTurn, PostureVerbsTakeTheEngineRoomsProofAndTypedNames) {
  qel::store::EngineRoom room;
  room.home_subnet = "lab";
  ASSERT_TRUE(qel::store::engine_room::write_to(room, perch::trust_dir() / "engine-room.json"));
  const auto dir = perch::endpoint_dir("engine-room");
  fs::create_directories(dir);
  (void)qel::platform::fs::write_file(dir / "info.json",
                                      R"({"id":"engine-room","started":"0","state":"live_agent","pid":)" +
                                          std::to_string(::getpid()) + R"(,"session_id":"room-1"})");
  (void)qel::platform::fs::write_file(dir / "api.token", token_);

  // The surface is taken in any letter case and named canonically.
  auto set = run_qel({"api", "access-node-surface-mode", "msg", "closed", "engine-room", "--token", token_});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "this node's MSG posture is now closed; every other surface is unchanged\n");
  auto node = run_qel({"api", "access-node-mode", "closed", "engine-room", "--session-id", "room-1"});
  EXPECT_EQ(node.code, 0) << node.err;
  EXPECT_EQ(node.out, "this node's default posture is now closed\n");
  auto store = qel::store::access::load_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->node.modes.all, qel::store::Mode::Closed);
  EXPECT_EQ(store->node.modes.per_surface.at("MSG"), qel::store::Mode::Closed);

  // Another endpoint, or an empty proof, changes nothing.
  auto other = run_qel({"api", "access-node-mode", "open", "agent", "--token", token_});
  EXPECT_EQ(other.code, 1);
  EXPECT_NE(other.err.find("ENGINE_ROOM_ONLY:agent — this command sets access posture"), std::string::npos)
      << other.err;
  auto empty = run_qel({"api", "access-node-mode", "open", "engine-room", "--token", ""});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("AUTH_REFUSED:engine-room (need --token or matching --session-id). Nothing was read or "
                           "changed.\n"),
            std::string::npos)
      << empty.err;
  auto bad_mode = run_qel({"api", "access-node-mode", "Open", "engine-room", "--token", token_});
  EXPECT_NE(bad_mode.code, 0);
  EXPECT_EQ(qel::store::access::load_store()->node.modes.all, qel::store::Mode::Closed);

  auto empower = run_qel({"api", "empower", "lab", "engine-room", "--admin-code", "000000", "--token", token_});
  EXPECT_EQ(empower.code, 1);
  EXPECT_NE(empower.err.find("NO_SUBNET:lab — this node is not a member of that subnet"), std::string::npos)
      << empower.err;
}

}  // namespace api_turn_test
}  // namespace

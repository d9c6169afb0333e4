#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/ready/cmd_whoami.hpp"
#include "cli/home.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"
#include "support/files.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;

// Lines with command hints go through the markup renderer; without colour the back
// quotes are dropped.
std::string plain(std::string s) {
  std::erase(s, '`');
  return s;
}

class EndpointCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) ::unsetenv(v);
    ::setenv("NO_COLOR", "1", 1);
  }
  void TearDown() override {
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) ::unsetenv(v);
  }

  void adapter(const std::string& name, const std::string& kind = "harness") {
    auto src = home_.path() / "src" / name;
    home_.write("src/" + name + "/manifest.toml",
                "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                    "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n" +
                    (kind == "shell" ? "[shell]\nspawn = \"sh\"\n" : "[session.self]\ncommand = \"sleep 30\"\n"));
    home_.write("adapters/" + name + "/record.toml", "name = \"" + name + "\"\nkind = \"" + kind +
                                                         "\"\nmode = \"pointer\"\nsource_dir = \"" + src.string() +
                                                         "\"\nregistered_at_ms = 1\nactive = true\n");
  }

  void subnets(std::vector<std::string> names) {
    store::SubnetStore s;
    for (auto& n : names) {
      store::SubnetRecord r;
      r.name = n;
      r.seed_hex = std::string(40, 'a');
      s.subnets.push_back(r);
    }
    ASSERT_TRUE(store::subnet::save_store(s));
  }

  // Every file under vunery with its contents: what "nothing changed" compares.
  std::string vunery_snapshot() {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_.path() / "vunery", ec), end; !ec && it != end; it.increment(ec)) {
      out += it->path().string() + "\n";
      if (it->is_regular_file()) out += qel::test::slurp(it->path()) + "\n";
    }
    return out;
  }

  struct Run {
    int code;
    std::string err;
  };
  template <class F>
  Run run(F f) {
    ::testing::internal::CaptureStderr();
    int code = f();
    return {code, ::testing::internal::GetCapturedStderr()};
  }

  testing::TempHome home_;
};

TEST_F(EndpointCommands, CreateWritesTheSkeletonWithItsOnlyHome) {
  adapter("h");
  subnets({"lab"});
  auto r = run([] { return cmd_endpoint_create("alpha", std::nullopt, std::nullopt, std::string("/tmp")); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            plain("ENDPOINT_CREATED:alpha adapter=h (bring it up with `qel endpoint start alpha`, or go straight to it with "
            "`qel go alpha`)\n"));
  auto rec = store::info_json::read(store::perch::endpoint_dir("alpha"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, "live_agent");
  EXPECT_EQ(rec->status, "unbound");
  EXPECT_EQ(rec->home_subnet, "lab");
  EXPECT_EQ(rec->adapter, "h");
  EXPECT_EQ(rec->cwd, "/tmp");
  EXPECT_TRUE(rec->session_id.empty());
}

TEST_F(EndpointCommands, RecentHomesOrderTheChoiceAndAreRecorded) {
  subnets({"a", "b", "c"});
  const auto work = home_.path() / "work" / "My App";
  fs::create_directories(work);
  home_.write("recent_home_projects/my-app", "c");
  auto refused = run([&] { return std::get<SkeletonStop>(ensure_endpoint_skeleton("e", "h", std::nullopt, work.string())).code; });
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "MULTI_SUBNET_HOME:e: this node holds 3 subnets (c, a, b) — pass --subnet <name> (the anchor is assigned at "
            "creation, no guessing)\n");
  EXPECT_FALSE(fs::exists(home_.path() / "vunery/e"));
  ASSERT_TRUE(std::holds_alternative<SkeletonProceed>(ensure_endpoint_skeleton("e", "h", std::string("b"), work.string())));
  EXPECT_EQ(store::info_json::read(store::perch::endpoint_dir("e"))->home_subnet, "b");
  std::ifstream in(home_.path() / "recent_home_projects/my-app");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "b\nc");
}

TEST_F(EndpointCommands, CreateWithoutSubnetsHasNoHome) {
  adapter("h");
  ASSERT_EQ(run([] { return cmd_endpoint_create("a", std::nullopt, std::nullopt, std::nullopt); }).code, 0);
  auto rec = store::info_json::read(store::perch::endpoint_dir("a"));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->home_subnet);
  EXPECT_FALSE(fs::exists(store::perch::visibility_path()));
}

TEST_F(EndpointCommands, CreateRefusalsChangeNothing) {
  adapter("h");
  adapter("sh1", "shell");
  subnets({"lab", "ops"});
  ASSERT_EQ(run([] { return cmd_endpoint_create("taken", std::string("lab"), std::nullopt, std::nullopt); }).code, 0);
  const std::string before = vunery_snapshot();
  struct Case {
    std::string id;
    std::optional<std::string> subnet;
    std::optional<std::string> adapter;
    int code;
    std::string err;
    bool rendered = true;
  };
  std::vector<Case> cases = {
      {"bad:id", {}, {}, 2,
       "INVALID_ID:bad:id: endpoint id has a disallowed character ':' at position 3 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n",
       false},
      {"engine-room", {}, {}, 2,
       "ENDPOINT_CREATE_RESERVED_ID:engine-room: 'engine-room' is reserved for this node's engine room and is never "
       "brought up by hand — bring it up with `qel rc engine-room`, which asks for a member or admin code for its "
       "anchor subnet. Nothing was created.\n",
       false},
      {"taken", {}, {}, 2,
       "ENDPOINT_EXISTS:taken: create MINTS a new endpoint and this one already exists — start a new session on it "
       "with `qel endpoint start taken`, or go to it with `qel go taken`\n"},
      {"new", {}, std::string("sh1"), 1,
       "ENDPOINT_RUN_NOT_HARNESS:sh1: not a kind=\"harness\" adapter — an endpoint hosts a harness (shells use `shell "
       "spawn`)\n",
       false},
      {"new", std::string("Lab"), {}, 2,
       "ENDPOINT_RUN_NOT_MEMBER:new: not a member of subnet 'Lab' — cannot home an endpoint there (qel subnet list)\n"},
      {"new", {}, {}, 1,
       "MULTI_SUBNET_HOME:new: this node holds 2 subnets (lab, ops) — pass --subnet <name> (the anchor is assigned at "
       "creation, no guessing)\n"},
  };
  for (const auto& c : cases) {
    auto r = run([&] { return cmd_endpoint_create(c.id, c.subnet, c.adapter, std::nullopt); });
    EXPECT_EQ(r.code, c.code) << c.id;
    EXPECT_EQ(r.err, c.rendered ? plain(c.err) : c.err) << c.id;
  }
  auto r = run([] { return cmd_endpoint_create("new", std::nullopt, std::string("nope"), std::nullopt); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ENDPOINT_RUN_ADAPTER_UNREGISTERED:nope: not an active registered harness adapter", 0), 0u)
      << r.err;
  EXPECT_EQ(vunery_snapshot(), before);
}

TEST_F(EndpointCommands, AdapterChoiceNeedsExactlyOneHarness) {
  auto none = run([] { return cmd_endpoint_create("a", std::nullopt, std::nullopt, std::nullopt); });
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err,
            plain("NO_HARNESS_ADAPTER:a: this node has no registered harness adapter to run a session under (`qel adapter "
            "list`)\n"));
  adapter("sh1", "shell");
  adapter("b");
  adapter("B");
  EXPECT_EQ(list_harness_adapters(), (std::vector<std::string>{"B", "b"}));
  auto two = run([] { return cmd_endpoint_create("a", std::nullopt, std::nullopt, std::nullopt); });
  EXPECT_EQ(two.code, 2);
  EXPECT_NE(two.err.find("B, b"), std::string::npos) << two.err;
  EXPECT_FALSE(endpoint_exists("a"));

  EXPECT_EQ(choose_adapter(std::nullopt, std::nullopt, {"x"}), "x");
  EXPECT_EQ(choose_adapter(std::string("e"), std::string("r"), {"x"}), "e");
  EXPECT_EQ(choose_adapter(std::nullopt, std::string("r"), {}), "r");
  EXPECT_EQ(choose_adapter(std::nullopt, std::nullopt, {"x", "y"}).error(), (std::vector<std::string>{"x", "y"}));
}

TEST_F(EndpointCommands, StartAndResumeRefuseUnknownOrNeverRun) {
  adapter("h");
  auto start = run([] { return cmd_endpoint_start("ghost", std::nullopt, std::nullopt); });
  EXPECT_EQ(start.code, 2);
  EXPECT_EQ(start.err,
            plain("NO_SUCH_ENDPOINT:ghost: `endpoint start` works on an endpoint that already exists — mint this one with "
            "`qel endpoint create ghost`, or check the spelling with `qel endpoint list`\n"));
  EXPECT_FALSE(fs::exists(home_.path() / "vunery"));
  ASSERT_EQ(run([] { return cmd_endpoint_create("a", std::nullopt, std::nullopt, std::nullopt); }).code, 0);
  auto resume = run([] { return cmd_endpoint_resume("a"); });
  EXPECT_EQ(resume.code, 2);
  EXPECT_EQ(resume.err,
            plain("NO_SESSION_TO_RESUME:a: this endpoint has never recorded a session — start its first one with `qel "
            "endpoint start a`\n"));
}

TEST_F(EndpointCommands, RecordedLaunchTakesTheNewestSessionEntry) {
  home_.perch("a", ",\"adapter\":\"h\",\"cwd\":\"/one\"");
  EXPECT_EQ(recorded_launch("a").adapter, "h");
  home_.write("vunery/a/sessions.log",
              "{\"ts\":\"0\",\"session_id\":\"s1\",\"trigger\":\"boot\",\"adapter\":\"x\"}\n"
              "{\"ts\":\"0\",\"session_id\":\"0123456789abcdef\",\"trigger\":\"boot\",\"adapter\":\"k\"}\n");
  auto r = recorded_launch("a");
  EXPECT_EQ(r.adapter, "k");
  EXPECT_EQ(r.cwd, "/one");
  EXPECT_EQ(session_log_ids("a"), (std::vector<std::string>{"s1", "0123456789abcdef"}));
}

TEST_F(EndpointCommands, ResumeOfAProvisionalIdTakesTheNewestReportedSession) {
  const std::string prov = "0123456789abcdef";
  auto line = [](const std::string& sid) { return "{\"ts\":\"t\",\"session_id\":\"" + sid + "\",\"trigger\":\"boot\"}\n"; };
  std::string log = line("old-real");
  for (int i = 0; i < 64; ++i) log += line(i == 10 ? "recent-real" : prov);
  log += "{broken\n" + line(prov);
  home_.write("vunery/a/sessions.log", log);

  auto picked = choose_session("a", prov);
  EXPECT_EQ(picked.session_id, "recent-real");
  EXPECT_TRUE(picked.resuming);
  EXPECT_FALSE(picked.fell_back);
  // Upper case is not a provisional id: resumed as given.
  auto upper = choose_session("a", std::string("0123456789ABCDEF"));
  EXPECT_EQ(upper.session_id, "0123456789ABCDEF");
  EXPECT_TRUE(upper.resuming);
  // Only provisionals within the last 64 entries: a fresh session instead.
  std::string only;
  for (int i = 0; i < 65; ++i) only += line(prov);
  home_.write("vunery/b/sessions.log", line("too-old") + only);
  auto fresh = choose_session("b", prov);
  EXPECT_TRUE(fresh.fell_back);
  EXPECT_FALSE(fresh.resuming);
  EXPECT_EQ(fresh.session_id.size(), 64u);
  auto none = choose_session("a", std::nullopt);
  EXPECT_FALSE(none.resuming);
  EXPECT_NE(none.session_id, choose_session("a", std::nullopt).session_id);
}

TEST_F(EndpointCommands, AutoStartSavesReplacesAndClears) {
  adapter("h");
  ASSERT_EQ(run([] { return cmd_endpoint_create("a", std::nullopt, std::nullopt, std::string("/tmp")); }).code, 0);
  EXPECT_EQ(run([] { return cmd_endpoint_auto_start("a", false); }).err, "ENDPOINT_AUTOSTART_SAVED:a adapter=h\n");
  EXPECT_EQ(run([] { return cmd_endpoint_auto_start("a", false); }).err,
            "ENDPOINT_AUTOSTART_SAVED:a adapter=h (replaced prior entry)\n");
  EXPECT_EQ(run([] { return cmd_endpoint_auto_start("a", true); }).err, "ENDPOINT_AUTOSTART_CLEARED:a\n");
  auto unset = run([] { return cmd_endpoint_auto_start("never", true); });
  EXPECT_EQ(unset.code, 0);
  EXPECT_EQ(unset.err, "ENDPOINT_AUTOSTART_NOT_SET:never: nothing to clear\n");
  for (bool off : {false, true}) {
    auto r = run([&] { return cmd_endpoint_auto_start("engine-room", off); });
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("ENDPOINT_AUTOSTART_RESERVED_ID:engine-room: 'engine-room' is reserved", 0), 0u);
  }
  EXPECT_EQ(run([] { return cmd_endpoint_auto_start("ghost", false); }).code, 2);
}

TEST(EndpointSkeleton, ProposalAnswersAndCandidateOrder) {
  for (const char* no : {"N", " no ", "No", "n"}) EXPECT_TRUE(declines_proposal(no)) << no;
  for (const char* yes : {"nope", "y", "", "yes"}) EXPECT_FALSE(declines_proposal(yes)) << yes;
  EXPECT_EQ(order_candidates({"a", "b", "c"}, {"c", "x", "c"}), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(order_candidates({"a", "b"}, {}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(EndpointCommands, StopStampsDownOrReportsNothing) {
  auto none = run([] { return cmd_endpoint_stop("ghost"); });
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err.rfind("NO_SUCH_ENDPOINT:ghost: nothing by that id exists on ", 0), 0u);
  EXPECT_NE(none.err.find(" — no ready marker, no perch record, no registered address, no broker session row. "
                          "Nothing was stopped.\n"),
            std::string::npos);

  home_.perch("a", ",\"status\":\"online\",\"session_id\":\"s\"");
  auto stopped = run([] { return cmd_endpoint_stop("a"); });
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.err, "STOPPED:a (no ready marker)\n");
  auto rec = store::info_json::read(store::perch::endpoint_dir("a"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "offline");
  EXPECT_EQ(rec->rest_state, "suspended");

  home_.perch("b");
  home_.write("vunery/b/ready", "");
  EXPECT_EQ(run([] { return cmd_endpoint_stop("b"); }).err, "STOPPED:b\n");
  EXPECT_FALSE(fs::exists(home_.path() / "vunery/b/ready"));
}

TEST_F(EndpointCommands, SuspendWakeAndShutdown) {
  // An unbound endpoint rests like a dormant one; the line names the recorded state.
  home_.perch("a", ",\"status\":\"unbound\",\"host_error\":\"no adapter\"");
  EXPECT_EQ(run([] { return endpoint_rest_verb("a", RestKind::Suspend, "SUSPENDED", true); }).err,
            "SUSPENDED:a (dormant -> suspended)\n");
  EXPECT_EQ(store::info_json::read(store::perch::endpoint_dir("a"))->rest_state, "suspended");
  EXPECT_TRUE(fs::exists(home_.path() / "identity/advertise-now"));
  EXPECT_FALSE(fs::exists(home_.path() / "vunery/a/.echo-edge"));  // it was not live
  EXPECT_EQ(run([] { return endpoint_rest_verb("a", RestKind::Wake, "WOKE", true); }).err,
            "WOKE:a (suspended -> active)\n  note: the daemon could not resume this endpoint — no adapter\n");
  EXPECT_TRUE(fs::exists(home_.path() / "identity/sync-pull-now"));
  // Neither live nor unbound: already down, nothing to suspend.
  home_.perch("b");
  EXPECT_EQ(run([] { return endpoint_rest_verb("b", RestKind::Suspend, "SUSPENDED", true); }).err,
            "NO_EDGE:b (already in the target state)\n");
  EXPECT_FALSE(store::info_json::read(store::perch::endpoint_dir("b"))->rest_state);
  auto ghost = run([] { return endpoint_rest_verb("ghost", RestKind::Wake, "WOKE", true); });
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.err, "NO_ENDPOINT:ghost: no instance in any visible subnet\n");

  auto self = run([] { return cmd_endpoint_shutdown(std::nullopt); });
  EXPECT_EQ(self.code, 1);
  EXPECT_EQ(self.err, "NO_SELF: shutdown needs an endpoint (qel endpoint shutdown <id> or $VUN_SESSION_ID)\n");
  auto remote = run([] { return cmd_endpoint_shutdown(std::string("a@lab")); });
  EXPECT_EQ(remote.code, 1);
  EXPECT_EQ(remote.err,
            plain("LOCAL_ONLY:a@lab — shutdown is an endpoint's own verb; use `qel endpoint suspend a@lab` remotely\n"));
  auto down = run([] { return cmd_endpoint_shutdown(std::string("a")); });
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(down.err, "SHUTDOWN:a (active -> suspended)\n");
  EXPECT_EQ(store::info_json::read(store::perch::endpoint_dir("a"))->status, "offline");
}

TEST_F(EndpointCommands, RestVerbsLookElsewhereForEndpointsNotHostedHere) {
  const std::string b(64, 'b'), c(64, 'c');
  auto inst = [](const std::string& node, const std::string& status) {
    return "{\"node\":\"" + node + "\",\"status\":\"" + status + "\",\"epoch\":1" +
           (node[0] == 'b' ? ",\"node_label\":\"box\"" : "") + "}";
  };
  home_.write("identity/registry/lab.json",
              "{\"by_id\":{\"one\":[" + inst(b, "Active") + "],\"two\":[" + inst(b, "Active") + "," + inst(c, "Dormant") +
                  "],\"napping\":[" + inst(b, "Suspended") + "],\"gone\":[" + inst(c, "Offline") +
                  "]}}");
  const auto config = client::DaemonConfig{};
  using K = RestKind;
  auto outcome = [&](K kind, const char* id, bool fallback = true) {
    return rest_transition_local(kind, fallback, id, config, false);
  };
  EXPECT_EQ(std::get<RestHostedElsewhere>(outcome(K::Suspend, "one")).node, b);
  EXPECT_EQ(std::get<RestAlreadyThere>(outcome(K::Wake, "one")).nodes, std::vector<std::string>{b});
  EXPECT_EQ(std::get<RestHostedOnSeveral>(outcome(K::Suspend, "two")).nodes, (std::vector<std::string>{b, c}));
  EXPECT_EQ(std::get<RestAlreadyThere>(outcome(K::Suspend, "napping")).nodes, std::vector<std::string>{b});
  EXPECT_EQ(std::get<RestHostedElsewhere>(outcome(K::Wake, "napping")).node, b);
  EXPECT_TRUE(std::holds_alternative<RestNoInstance>(outcome(K::Wake, "gone")));
  EXPECT_TRUE(std::holds_alternative<RestNoInstance>(outcome(K::Wake, "ghost")));
  // Without the fallback the refusal stands as it is.
  auto failed = std::get<RestFailed>(outcome(K::Suspend, "one", false));
  EXPECT_NE(failed.text.find("is not hosted on this node"), std::string::npos);

  EXPECT_EQ(run([] { return endpoint_rest_verb("napping", RestKind::Suspend, "SUSPENDED", true); }).err,
            "SUSPENDED:napping — already suspended at box\n");
  EXPECT_EQ(run([] { return endpoint_rest_verb("two", RestKind::Suspend, "SUSPENDED", true); }).err,
            "several nodes hold 'two' — pick one: two@" + b + ", two@" + c + "\n");
  auto down = run([] { return cmd_endpoint_shutdown(std::string("one")); });
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.err.rfind("SHUTDOWN_FAIL:one: this endpoint is not hosted on this node", 0), 0u) << down.err;
}

TEST_F(EndpointCommands, WhoamiOutsideAndInsideASession) {
  ::testing::internal::CaptureStdout();
  auto out = run([] { return cmd_whoami(false); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "NO_PERCH: this session owns no endpoint on this node\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run([] { return cmd_whoami(true); }).code, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\n  \"id\": null\n}\n");

  home_.perch("a", ",\"status\":\"unbound\",\"resources\":\"writes docs\"");
  ::setenv("QEL_AGENT_ID", "a", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run([] { return cmd_whoami(false); }).code, 0);
  auto text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind("SELF: a  live_agent  ready=false alive=false  UNBOUND  — writes docs  (self @ ", 0), 0u) << text;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run([] { return cmd_whoami(true); }).code, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"id\": \"a\",\n  \"state\": \"live_agent\",\n  \"ready\": false,\n  \"alive\": false,\n  \"unbound\": "
            "true,\n  \"description\": \"writes docs\"\n}\n");

  home_.write("vunery/b/.keep", "");
  ::setenv("QEL_AGENT_ID", "b", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run([] { return cmd_whoami(false); }).code, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("SELF: b  (no local perch)", 0), 0u);
}

TEST_F(EndpointCommands, ListShowsProjectsAndTheSessionsNestedPerches) {
  home_.perch("boss", ",\"session_id\":\"s-boss\",\"status\":\"online\",\"psyche_role_absent\":{\"role\":\"psyche\","
                      "\"since\":\"2026-01-01T00:00:00Z\"}");
  home_.perch("boss-w1", ",\"status\":\"unbound\"", "boss");
  home_.write("vunery/boss/nested/boss-psyche/psyche-custody.json", "{}");
  home_.perch("solo", ",\"status\":\"offline\"");
  home_.write("index/project-index.json",
              "{\"schema\":1,\"generated_ms\":1,\"source_generation\":\"g\",\"endpoints\":{\"boss\":{"
              "\"project_id\":\"srv-acme-api\",\"display\":\"api\",\"updated_ms\":1},\"solo\":{\"display\":\"docs\"}}}");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_endpoint_list(std::nullopt, false, false, false, false), 0);
  auto outside = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outside.substr(outside.find('\n') + 1),
            "  \u25a2 boss  api/   live_agent  ONLINE - HARNESS ONLY\n"
            "  \u25a2 solo  docs/  live_agent  OFFLINE\n"
            "  Total: 2\n");

  ::setenv("VUN_SESSION_ID", "s-boss", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_endpoint_list(std::nullopt, false, false, false, false), 0);
  auto inside = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(inside.rfind("SELF: boss  live_agent  ready=false alive=true", 0), 0u) << inside;
  EXPECT_NE(inside.find("  Total: 2\n"
                        "  Your nested perches:\n"
                        "  \u25a0 boss-w1  -  live_agent  UNBOUND\n"
                        "    boss-psyche  psyche companion (status not recorded)\n"),
            std::string::npos)
      << inside;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_endpoint_list(std::nullopt, false, false, false, true), 0);
  auto json = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(json.find("\"unbound\": false,\n      \"project\": \"srv-acme-api\",\n      \"activity\": \"busy\"\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"psyche_host_error\": null,\n    \"psyche_role_absent\": \"no [session.psyche] role declared — "
                      "psyche turns skipped (since 2026-01-01T00:00:00Z)\"\n  },"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace qel::cli

namespace qel::cli {
namespace {

TEST_F(EndpointCommands, ListShowsLocalPerchesAndOtherNodesBySubnet) {
  subnets({"lab", "ops"});
  home_.perch("mine", ",\"status\":\"unbound\"");
  home_.perch("gone", ",\"status\":\"offline\"");
  home_.write("vunery/broken/info.json", "{not json");
  const std::string other(64, 'b');
  const std::string third(64, 'c');
  auto inst = [](const std::string& node, const std::string& status, int active, const std::string& more = "") {
    return "{\"node\":\"" + node + "\",\"status\":\"" + status + "\",\"epoch\":1,\"last_active_ms\":" +
           std::to_string(active) + more + "}";
  };
  home_.write("identity/registry/lab.json",
              "{\"by_id\":{\"far\":[" + inst(other, "Active", 5, ",\"resources\":\"old\"") + "],\"nap\":[" +
                  inst(other, "Suspended", 1) + "],\"off\":[" + inst(third, "Offline", 1) +
                  "]},\"node_labels\":{\"" + other + "\":{\"label\":\"box\",\"epoch\":1}}}");
  home_.write("identity/registry/ops.json",
              "{\"by_id\":{\"far\":[" + inst(other, "Active", 9, ",\"resources\":\"new\"") + "]}}");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_endpoint_list(std::nullopt, true, false, false, false), 0);
  auto out = ::testing::internal::GetCapturedStdout();
  auto body = out.substr(out.find('\n') + 1);
  EXPECT_EQ(body,
            "  Joined subnets: lab, ops\n"
            "  \u25a0 mine    -  live_agent  UNBOUND  -\n"
            "  \u25a2 gone    -  live_agent  OFFLINE  -\n"
            "  \u25a0 broken  -  corrupt     CORRUPT  -\n"
            "  Total: 3\n"
            "box (bbbbbbbb\u2026)\n"
            "  Shared subnets: lab, ops\n"
            "  \u25a0 far  -  -  ONLINE  new\n"
            "  Total: 1 (+1 suspended hidden)\n"
            // Running nowhere, it stays under its node, offline.
            "cccccccc\u2026\n"
            "  Shared subnets: lab\n"
            "  \u25a2 off  -  -  OFFLINE  -\n"
            "  Total: 1\n");

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_endpoint_list(std::string("nope"), false, false, false, true), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "NO_SUCH_SUBNET:nope\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cmd_endpoint_list(std::string("ops"), false, false, false, true), 0);
  auto json = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(json.find("\"subnets\": [\n    {\n      \"name\": \"ops\",\n      \"endpoints\": [\n        {\n          "
                      "\"id\": \"far\",\n          \"node\": \"" + other + "\",\n          \"node_label\": null,\n"
                      "          \"status\": \"Active\",\n          \"resources\": \"new\"\n        }"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace qel::cli

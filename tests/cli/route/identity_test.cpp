// Which endpoint the calling process belongs to.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/home.hpp"
#include "cli/route/roster_identity.hpp"
#include "support/env.hpp"

namespace qel::cli::roster {
namespace {

using testing::TempHome;

// The session identities, cleared for the test and put back after it.
struct Env : qel::test::EnvGuard {
  Env() {
    for (const char* n : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) unset(n);
  }
};

TEST(RosterIdentity, EnvironmentSteps) {
  TempHome home;
  Env env;
  home.perch("alpha", R"(,"session_id":"S1")");
  home.perch("beta", R"(,"session_id":"S2")");
  home.perch("alpha-w1", R"(,"session_id":"S2")", "alpha");  // nested: comes right after alpha
  home.perch("gamma", R"(,"session_id":"S3")");
  home.perch("gamma-w2", R"(,"session_id":"S3")", "gamma");
  std::filesystem::remove(home.path() / "vunery/alpha/info.json");  // alpha's own record is unreadable now
  home.write("vunery/alpha/info.json", "{ torn");

  env.set("VUN_SESSION_ID", "S2");
  EXPECT_EQ(roster_identity(), "alpha-w1");  // the nested perch of alpha is listed before beta
  env.set("VUN_SESSION_ID", "S3");
  EXPECT_EQ(roster_identity(), "gamma");  // a top-level perch before its own nested children
  env.set("VUN_SESSION_ID", "");
  env.set("QEL_AGENT_ID", "nowhere");
  EXPECT_EQ(roster_identity(), "nowhere");  // taken as given
  env.set("VUN_SESSION_ID", "no-match");
  EXPECT_EQ(roster_identity(), "nowhere");  // a session id that matches nothing does not end resolution
  ::unsetenv("QEL_AGENT_ID");
  env.set("QEL_ENDPOINT_ID", "beta");
  EXPECT_EQ(roster_identity(), "beta");
  env.set("QEL_ENDPOINT_ID", "ghost");
  EXPECT_EQ(roster_identity(), std::nullopt);
}

TEST(RosterIdentity, Ancestry) {
  TempHome home;
  Env env;
  auto chain = ancestor_pids();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), static_cast<std::uint32_t>(::getppid()));
  EXPECT_LE(chain.size(), 40u);
  const std::string parent = std::to_string(::getppid());
  home.perch("gone", R"(,"pid":4194000)");  // no such process
  home.perch("owner", ",\"pid\":" + parent + ",\"parent_pid\":" + parent);
  home.perch("owner-w1", ",\"pid\":" + parent, "owner");  // nested perches never take part
  EXPECT_EQ(roster_identity(), "owner");
  if (chain.size() > 1) {
    TempHome other;
    other.perch("grand", ",\"pid\":" + std::to_string(chain[1]));
    EXPECT_EQ(scan_perches(), "grand");
  }
  // A recorded start that does not match the process is a recycled pid.
  {
    TempHome other;
    other.perch("stale", ",\"pid\":" + parent + ",\"pid_started_at\":1");
    EXPECT_EQ(scan_perches(), std::nullopt);
  }
  home.perch("twin", ",\"pid\":" + parent);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(roster_identity(), std::nullopt);
  EXPECT_EQ(roster_identity(), std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "SELF_DETECT_AMBIGUOUS:" + parent + ": endpoints owner, twin all record process " + parent +
                     " as their owner, so this session cannot tell which one it is and will not guess. Messages "
                     "carry the id you pass to --from. Bind each endpoint from its own session to make the sender "
                     "resolvable.\n");
}


// A pid that named a process a moment ago and names none now.
std::uint32_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int st = 0;
  ::waitpid(child, &st, 0);
  return static_cast<std::uint32_t>(child);
}

// Who the caller is, with a hundred other endpoints on the node, records written in
// every shape the reader takes: each row's answer is the one a full read of every
// record gives.
TEST(RosterIdentity, FoundAmongManyRecords) {
  Env env;
  const auto chain = ancestor_pids();
  ASSERT_FALSE(chain.empty());
  const std::string parent = std::to_string(chain[0]);
  const bool has_grand = chain.size() > 1;
  const std::string grand = has_grand ? std::to_string(chain[1]) : parent;
  const std::string ended = std::to_string(ended_pid());
  auto fill = [&](std::string t) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{P}", parent}, {"{G}", grand}, {"{D}", ended}})
      for (auto at = t.find(key); at != std::string::npos; at = t.find(key)) t.replace(at, key.size(), value);
    return t;
  };
  // The others: hosted-session records of processes that have ended, as the node writes them.
  auto other = [&](int i) {
    char id[8];
    std::snprintf(id, sizeof id, "e%03d", i);
    return std::pair<std::string, std::string>{
        id, "{\"id\":\"" + std::string(id) + "\",\"started\":\"2026-12-17T21:02:08Z\",\"pid\":" + ended +
                ",\"session_id\":\"s" + std::string(id + 1) +
                "\",\"state\":\"live_agent\",\"cwd\":\"/tmp\",\"status\":\"online\",\"controlled\":false,"
                "\"parent_pid\":" + ended + ",\"last_active_ms\":1781730128000}"};
  };
  auto rec = [](const std::string& id, const std::string& members) {
    return "{\"id\":\"" + id + "\",\"started\":\"0\",\"state\":\"live_agent\"" + members + "}";
  };

  struct Row {
    const char* what;
    std::map<std::string, std::string> records;  // path under vunery -> info.json text
    const char* session = nullptr;               // VUN_SESSION_ID
    std::optional<std::string> want{};
    bool needs_grand = false;
    std::function<void(const std::filesystem::path&)> also = nullptr;
  };
  const std::vector<Row> rows = {
      {"not in any session", {}},
      {"the parent recorded", {{"m-owner", rec("m-owner", ",\"pid\":{P},\"session_id\":\"\"")}}, nullptr, "m-owner"},
      {"nested under other processes: the grandparent recorded",
       {{"owner", rec("owner", ",\"pid\":{G},\"session_id\":\"\"")}}, nullptr, "owner", true},
      {"the nearest ancestor wins",
       {{"a-far", rec("a-far", ",\"pid\":{G},\"session_id\":\"\"")},
        {"z-near", rec("z-near", ",\"pid\":{D},\"parent_pid\":{P},\"session_id\":\"\"")}},
       nullptr, "z-near", true},
      {"a process that ended", {{"gone", rec("gone", ",\"pid\":{D},\"parent_pid\":{D},\"session_id\":\"\"")}}},
      {"the pid only as a text, or inside other texts",
       {{"texty", rec("texty", ",\"pid\":\"{P}\",\"session_id\":\"{P}\",\"cwd\":\"/home/{P} {P}\"")}}},
      {"escapes ahead of the pid",
       {{"escaped", rec("escaped", ",\"session_id\":\"\",\"cwd\":\"q\\\\\",\"status\":\"a\\\"b\",\"pid\":{P}")}},
       nullptr, "escaped"},
      {"a record spread over lines",
       {{"pretty", "{\n  \"id\" : \"pretty\",\n  \"started\": \"0\",\n  \"pid\":\n    {D},\n  \"parent_pid\"\t:\t{P} ,\n"
                   "  \"session_id\": \"\",\n  \"state\": \"live_agent\"\n}\n"}},
       nullptr, "pretty"},
      {"the array form", {{"arr", "[\"arr\",\"0\",{P},\"\",\"live_agent\",null,null,null,null]"}}, nullptr, "arr"},
      {"a key written with an escape", {{"esc-key", rec("esc-key", ",\"session_id\":\"\",\"p\\u0069d\":{P}")}},
       nullptr, "esc-key"},
      {"the parent's pid as a count", {{"count", rec("count", ",\"pid\":{D},\"session_id\":\"\",\"viewer_count\":{P}")}}},
      {"a malformed record beside a good one",
       {{"a-torn", "{\"id\":\"a-torn\",\"started\":\"0\",\"pid\":{P},\"sess"},
        {"b-bad", rec("b-bad", ",\"pid\":{P},\"session_id\":7")},
        {"c-good", rec("c-good", ",\"pid\":{P},\"session_id\":\"\"")}},
       nullptr, "c-good"},
      {"two records on the same ancestor",
       {{"twin-a", rec("twin-a", ",\"pid\":{P},\"session_id\":\"\"")},
        {"twin-b", rec("twin-b", ",\"pid\":{D},\"parent_pid\":{P},\"session_id\":\"\"")}}},
      {"a nested perch on the parent does not count",
       {{"host", rec("host", ",\"pid\":{D},\"session_id\":\"\"")},
        {"host/nested/host-w1", rec("host-w1", ",\"pid\":{P},\"session_id\":\"\"")}}},
      {"a link to a perch, a FIFO and a directory in a record's place", {}, nullptr, std::nullopt, false,
       [&](const std::filesystem::path& v) {
         auto dir = v.parent_path() / "elsewhere";
         std::filesystem::create_directories(dir);
         std::ofstream(dir / "info.json") << rec("linked", ",\"pid\":" + parent + ",\"session_id\":\"\"");
         std::filesystem::create_directory_symlink(dir, v / "linked");
         std::filesystem::create_directories(v / "fifo");
         ASSERT_EQ(::mkfifo((v / "fifo/info.json").c_str(), 0600), 0);
         std::filesystem::create_directories(v / "dir/info.json");
       }},
      {"a name that is not UTF-8",
       {{"bad\xff", rec("bad", ",\"pid\":{P},\"session_id\":\"\"")}}},
      {"inside a hosted session", {}, "s042", "e042"},
      {"inside a nested hosted session",
       {{"host", rec("host", ",\"pid\":{D},\"session_id\":\"H\"")},
        {"host/nested/host-w1", rec("host-w1", ",\"pid\":{D},\"session_id\":\"W1\"")}},
       "W1", "host-w1"},
      {"a session id written with escapes",
       {{"esc", rec("esc", ",\"pid\":{D},\"session_id\":\"S\\u0031\"")}}, "S1", "esc"},
      {"a session id that needs escapes", {{"quoted", rec("quoted", ",\"pid\":{D},\"session_id\":\"a\\\"b\"")}},
       "a\"b", "quoted"},
      {"the session id only in other texts, then the ancestry",
       {{"s-777", rec("s-777", ",\"pid\":{D},\"session_id\":\"x\",\"cwd\":\"s-777\"")},
        {"z-owner", rec("z-owner", ",\"pid\":{P},\"session_id\":\"\"")}},
       "s-777", "z-owner"},
      {"a session matched only in a malformed record",
       {{"a-torn", "{\"id\":\"a-torn\",\"session_id\":\"T1\""},
        {"b-good", rec("b-good", ",\"pid\":{D},\"session_id\":\"T1\"")}},
       "T1", "b-good"},
  };
  ::testing::internal::CaptureStderr();  // the ambiguity warning, once per process
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_grand && !has_grand) continue;
    TempHome home;
    const auto vunery = home.path() / "vunery";
    for (int i = 0; i < 100; ++i) {
      auto [id, text] = other(i);
      home.write("vunery/" + id + "/info.json", text);
    }
    for (const auto& [rel, text] : row.records) home.write("vunery/" + rel + "/info.json", fill(text));
    if (row.also) row.also(vunery);
    if (row.session) env.set("VUN_SESSION_ID", row.session);
    else ::unsetenv("VUN_SESSION_ID");
    EXPECT_EQ(roster_identity(), row.want);
    if (!row.session) {
      EXPECT_EQ(scan_perches(), row.want);
    }
    // The same with a second thread reading records: through first (it reads half and
    // leaves the rest to the scan), then at once with the scan. Beside a session
    // variable it does nothing.
    ScanShare before;
    before.help();
    EXPECT_EQ(roster_identity(&before), row.want);
    ScanShare beside;
    std::thread helper([&] { beside.help(); });
    EXPECT_EQ(roster_identity(&beside), row.want);
    helper.join();
  }
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qel::cli::roster

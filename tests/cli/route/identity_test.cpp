// Which endpoint the calling process belongs to.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/home.hpp"
#include "cli/route/roster_identity.hpp"
#include "store/perch/caller_index.hpp"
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

// Records written in every shape the reader takes, each row beside a hundred other
// endpoints' records; `want` is what a full read of every record gives.
struct ManyRecords {
  struct Row {
    const char* what;
    std::map<std::string, std::string> records;  // path under vunery -> info.json text
    const char* session = nullptr;               // VUN_SESSION_ID
    std::optional<std::string> want{};
    bool needs_grand = false;
    std::function<void(const std::filesystem::path&)> also = nullptr;
  };

  ManyRecords() {
    const auto chain = ancestor_pids();
    if (chain.empty()) return;
    parent = std::to_string(chain[0]);
    has_grand = chain.size() > 1;
    grand = has_grand ? std::to_string(chain[1]) : parent;
    ended = std::to_string(ended_pid());
  }
  std::string fill(std::string t) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{P}", parent}, {"{G}", grand}, {"{D}", ended}})
      for (auto at = t.find(key); at != std::string::npos; at = t.find(key)) t.replace(at, key.size(), value);
    return t;
  }
  // The others: hosted-session records of processes that have ended, as the node writes them.
  std::pair<std::string, std::string> other(int i) const {
    char id[8];
    std::snprintf(id, sizeof id, "e%03d", i);
    return {id, "{\"id\":\"" + std::string(id) + "\",\"started\":\"2026-12-17T21:02:08Z\",\"pid\":" + ended +
                    ",\"session_id\":\"s" + std::string(id + 1) +
                    "\",\"state\":\"live_agent\",\"cwd\":\"/tmp\",\"status\":\"online\",\"controlled\":false,"
                    "\"parent_pid\":" + ended + ",\"last_active_ms\":1781730128000}"};
  }
  static std::string rec(const std::string& id, const std::string& members) {
    return "{\"id\":\"" + id + "\",\"started\":\"0\",\"state\":\"live_agent\"" + members + "}";
  }
  // The row's records and the others in `home`, and the session variable as the row has it.
  void lay_out(const Row& row, const TempHome& home, Env& env) const {
    for (int i = 0; i < 100; ++i) {
      auto [id, text] = other(i);
      home.write("vunery/" + id + "/info.json", text);
    }
    for (const auto& [rel, text] : row.records) home.write("vunery/" + rel + "/info.json", fill(text));
    if (row.also) row.also(home.path() / "vunery");
    if (row.session) env.set("VUN_SESSION_ID", row.session);
    else ::unsetenv("VUN_SESSION_ID");
  }

  std::vector<Row> rows() const {
    return {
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
        {"the parent's pid as a count",
         {{"count", rec("count", ",\"pid\":{D},\"session_id\":\"\",\"viewer_count\":{P}")}}},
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
         [this](const std::filesystem::path& v) {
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
        {"a session id that needs escapes",
         {{"quoted", rec("quoted", ",\"pid\":{D},\"session_id\":\"a\\\"b\"")}}, "a\"b", "quoted"},
        {"the session id only in other texts, then the ancestry",
         {{"s-777", rec("s-777", ",\"pid\":{D},\"session_id\":\"x\",\"cwd\":\"s-777\"")},
          {"z-owner", rec("z-owner", ",\"pid\":{P},\"session_id\":\"\"")}},
         "s-777", "z-owner"},
        {"a session matched only in a malformed record",
         {{"a-torn", "{\"id\":\"a-torn\",\"session_id\":\"T1\""},
          {"b-good", rec("b-good", ",\"pid\":{D},\"session_id\":\"T1\"")}},
         "T1", "b-good"},
    };
  }

  std::string parent, grand, ended;
  bool has_grand = false;
};

// Who the caller is, with a hundred other endpoints on the node, records written in
// every shape the reader takes: each row's answer is the one a full read of every
// record gives.
TEST(RosterIdentity, FoundAmongManyRecords) {
  Env env;
  const ManyRecords many;
  ASSERT_FALSE(many.parent.empty());
  ::testing::internal::CaptureStderr();  // the ambiguity warning, once per process
  for (const auto& row : many.rows()) {
    SCOPED_TRACE(row.what);
    if (row.needs_grand && !many.has_grand) continue;
    TempHome home;
    many.lay_out(row, home, env);
    EXPECT_EQ(roster_identity(), row.want);
    if (!row.session) {
      EXPECT_EQ(scan_perches(), row.want);
    }
  }
  (void)::testing::internal::GetCapturedStderr();
}

// The vunery as an hour after its last change, so that the caller index may be built.
void settle(const std::filesystem::path& vunery) {
  struct timespec t[2] {};
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, vunery.c_str(), t, 0), 0);
}

bool index_current(const TempHome& home) { return store::caller_index::Snapshot::open(home.path()).has_value(); }

// Every row again with the caller index built first: the index gives each row's answer,
// and no line of it had to be found out of step.
TEST(RosterIdentity, TheCallerIndexAnswersAsTheScan) {
  Env env;
  const ManyRecords many;
  ASSERT_FALSE(many.parent.empty());
  ::testing::internal::CaptureStderr();
  for (const auto& row : many.rows()) {
    SCOPED_TRACE(row.what);
    if (row.needs_grand && !many.has_grand) continue;
    TempHome home;
    many.lay_out(row, home, env);
    settle(home.path() / "vunery");
    ASSERT_TRUE(store::caller_index::rebuild(home.path()));
    EXPECT_EQ(roster_identity(), row.want);
    EXPECT_TRUE(index_current(home));
  }
  (void)::testing::internal::GetCapturedStderr();
}

// A lookup that had to scan leaves the index built for the next one; a line whose
// record no longer holds its key is never taken: the scan answers, and the index is
// built again from the records as they are.
TEST(RosterIdentity, TheCallerIndexIsBuiltByAScanAndNeverTrustedOverARecord) {
  Env env;
  const ManyRecords many;
  ASSERT_FALSE(many.parent.empty());
  auto rec = [&](const std::string& id, const std::string& pid, const std::string& session) {
    return many.fill(ManyRecords::rec(id, ",\"pid\":" + pid + ",\"session_id\":\"" + session + "\""));
  };
  TempHome home;
  home.write("vunery/a-one/info.json", rec("a-one", "{D}", "S1"));
  home.write("vunery/b-two/info.json", rec("b-two", "{P}", "S2"));
  settle(home.path() / "vunery");
  EXPECT_FALSE(index_current(home));
  EXPECT_EQ(roster_identity(), "b-two");  // by the scan, which then builds the index
  ASSERT_TRUE(index_current(home));
  EXPECT_EQ(roster_identity(), "b-two");

  // Both records changed behind the store's back: the line for the parent names b-two,
  // whose record no longer holds it.
  home.write("vunery/a-one/info.json", rec("a-one", "{P}", "S2"));
  home.write("vunery/b-two/info.json", rec("b-two", "{D}", "S1"));
  EXPECT_EQ(roster_identity(), "a-one");
  EXPECT_TRUE(index_current(home)) << "built again after the scan";
  EXPECT_EQ(store::caller_index::Snapshot::open(home.path())->by_pid(static_cast<std::uint32_t>(std::stoul(many.parent))),
            std::vector<std::string>{"a-one"});
  env.set("VUN_SESSION_ID", "S1");
  EXPECT_EQ(roster_identity(), "b-two");
  home.write("vunery/b-two/info.json", rec("b-two", "{D}", "S3"));
  EXPECT_EQ(roster_identity(), "a-one") << "no session match: the ancestry";
  ::unsetenv("VUN_SESSION_ID");

  // A perch made after the build is not in it: the lookup scans and finds it.
  home.write("vunery/0-new/info.json", rec("0-new", "{P}", ""));
  ::testing::internal::CaptureStderr();  // the ambiguity warning, once per process
  EXPECT_EQ(roster_identity(), std::nullopt) << "two records on the parent";
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(scan_perches(), std::nullopt);
}

}  // namespace
}  // namespace qel::cli::roster

#include "live/turn.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <signal.h>

#include "live/history.hpp"
#include "support/wait.hpp"
#include "live/live_home.hpp"
#include "runtime/manifest/manifest_load.hpp"

using namespace qel::live;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace perch = qel::store::perch;
namespace manifest = qel::runtime::manifest;

namespace {

// A harness adapter whose psyche_resume and echo_commune roles run `role.sh`, which
// does what the ROLE_ACTION variable holds (a shell snippet; stdin is the role's).
struct RoleAdapter {
  qel::test::TempDir dir{"qel-role"};
  qel::runtime::RoleLauncher launcher;

  RoleAdapter() {
    dir.write("role.sh", "eval \"$ROLE_ACTION\"\n");
    auto m = qel::runtime::manifest::load_manifest(R"([adapter]
name = "roles"
kind = "harness"
version = "0.1.0"
min_qel_core_version = "0.69.0"

[session.self]
command = "sh {adapter_dir}/role.sh"

[session.psyche_resume]
command = "sh {adapter_dir}/role.sh {id}"

[session.echo_commune]
command = "sh {adapter_dir}/role.sh {id}"
)");
    EXPECT_TRUE(m) << m.error().detail;
    launcher.manifest = *m;
    launcher.adapter_dir = dir.path().string();
  }
  RoleInvoker invoker(const std::string& action) {
    auto l = launcher;
    l.env["ROLE_ACTION"] = action;
    return launcher_invoker(std::move(l));
  }
};

const RoleKeys kKeys{{"id", "alpha"}};

std::string turn_error(RoleAdapter& a, const std::string& action, std::chrono::nanoseconds budget = 20s) {
  auto r = run_psyche_turn(a.invoker(action), kKeys, budget, "<pulse/>\n");
  EXPECT_FALSE(r) << *r;
  return r ? std::string() : r.error().text();
}

}  // namespace

TEST(PsycheTurn, StdoutComesBackWholeAndTheInputReachesTheRole) {
  RoleAdapter a;
  auto r = run_psyche_turn(a.invoker("read line; printf '  got %s \\n' \"$line\"; echo noise >&2"), kKeys, 20s,
                           "<pulse/>\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "  got <pulse/> \n");
}

TEST(PsycheTurn, FailuresAreClassifiedWithTheirTexts) {
  RoleAdapter a;
  EXPECT_EQ(turn_error(a, "printf ' \\n\\t'"), "psyche turn produced no stdout (null-stdout shape — hazard 7.3)");
  EXPECT_EQ(turn_error(a, "echo '  bad things ' >&2; exit 1"),
            "psyche turn exited Some(1): bad things — inner stdout tail: <EMPTY>");
  EXPECT_EQ(turn_error(a, "printf 'a\\r\\nb\\n'; kill -9 $$"), "psyche turn exited None:  — inner stdout tail: a  b");
  // 2000 bytes of stdout: a tail of 500 bytes behind an ellipsis, one line.
  auto long_tail = turn_error(a, "i=0; while [ $i -lt 200 ]; do printf 'abcdefghi\\n'; i=$((i+1)); done; exit 2");
  auto tail = long_tail.substr(long_tail.find("inner stdout tail: ") + 19);
  EXPECT_TRUE(tail.starts_with("\u2026")) << tail;
  EXPECT_EQ(tail.size(), std::string("\u2026").size() + 500) << tail;
  EXPECT_EQ(tail.find('\n'), std::string::npos);
  auto slow = run_psyche_turn(a.invoker("sleep 30"), kKeys, 300ms, "");
  ASSERT_FALSE(slow);
  auto* rt = std::get_if<PsycheTurnError::Runtime>(&slow.error().v);
  ASSERT_TRUE(rt);
  EXPECT_TRUE(is_budget_timeout(rt->error));
  EXPECT_TRUE(slow.error().text().starts_with("psyche turn runtime: bounded invocation timed out after 300ms"))
      << slow.error().text();
}

TEST(PsycheTurn, RepliesAreTheReplyAndNotifyEventsInOrder) {
  auto replies = parse_turn_replies(
      "<EVENT type=\"reply\" to=\"x\">hello</EVENT>\r\n"
      "plain text\n"
      "<EVENT type=\"Reply\">skipped</EVENT>\n"
      "<EVENT from=\"a\">no type</EVENT>\n"
      "<EVENT type=\"notify\">ping</EVENT>");
  EXPECT_EQ(replies, (std::vector<TurnReply>{{qel::wire::psyche::EventKind::Reply, "hello"}, {qel::wire::psyche::EventKind::Notify, "ping"}}));
}

TEST(EchoCommuneRole, BriefAndRecordOnSuccessNothingOnFailure) {
  qel::test::TempHome home;
  RoleAdapter a;
  auto brief = run_echo_commune_role(a.invoker("cat; printf 'summary  \\n\\n'"), kKeys, "alpha", {"one", "two"}, 20s);
  ASSERT_TRUE(brief) << brief.error().text();
  EXPECT_EQ(*brief, "Source: echo-commune\none\ntwo\nsummary\n");
  std::ifstream log(perch::endpoint_dir("alpha") / "digest.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_NE(line.find("\"context_kind\":\"echo_commune\",\"body\":\"one two summary\""), std::string::npos) << line;
  EXPECT_FALSE(std::getline(log, line));

  auto empty = run_echo_commune_role(a.invoker("true"), kKeys, "beta", {}, 20s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "Source: echo-commune\n\n");

  auto failed = run_echo_commune_role(a.invoker("echo ' nope ' >&2; exit 3"), kKeys, "gamma", {}, 20s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "echo-commune exited Some(3): nope");
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("gamma") / "digest.log"));
}

TEST(DigestSource, StrategiesAndTheirErrors) {
  qel::test::TempDir dir;
  dir.write("log.txt", "raw log\n");
  manifest::Digest d;
  d.extractor = "sh -c \"cat; printf 'a\\n   \\n\\nb  \\n'; echo src={source} >&2\"";
  auto none = digest::run_source(d, std::nullopt, {}, 20s, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "[digest] has no resolvable source (no `source` and no [history] locate_template)");

  manifest::History h;
  h.strategy = manifest::HistoryStrategy::LocateNormalize;
  h.locate_template = (dir.path() / "{name}.txt").string();
  auto lines = digest::run_source(d, h, {{"name", "log"}}, 20s, std::nullopt);
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"raw log", "a", "b"}));

  d.source = (dir.path() / "missing.txt").string();
  auto missing = digest::run_source(d, h, {}, 20s, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("reading the digest source failed: No such file or directory"))
      << missing.error().text();

  // A fetcher never looks at the source.
  d.strategy = manifest::DigestStrategy::Fetcher;
  d.extractor = "sh -c \"echo fetched; echo ' why ' >&2; exit 1\"";
  auto exited = digest::run_source(d, h, {}, 20s, std::nullopt);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().text(), "digest extractor exited Some(1): why");
  d.extractor = "sh -c \"echo {nokey}\"";
  auto unfilled = digest::run_source(d, h, {}, 20s, std::nullopt);
  ASSERT_FALSE(unfilled);
  EXPECT_TRUE(unfilled.error().text().starts_with("digest extractor failed: no value for substitution key {nokey}"))
      << unfilled.error().text();
}

TEST(HistoryLines, StrategiesAndTheirErrors) {
  qel::test::TempHome home;
  EXPECT_EQ(history::read_lines(std::nullopt, {}, "alpha", std::nullopt, 20s), std::vector<std::string>{});
  fs::create_directories(perch::endpoint_dir("alpha"));
  std::ofstream(perch::endpoint_dir("alpha") / "history.log") << "  first\r\n\n second  \n";
  EXPECT_EQ(history::read_lines(std::nullopt, {}, "alpha", std::nullopt, 20s),
            (std::vector<std::string>{"  first", " second"}));

  manifest::History h;
  h.strategy = manifest::HistoryStrategy::LocateNormalize;
  h.normalize_command = "cat";
  auto missing = history::read_lines(h, {}, "alpha", std::nullopt, 20s);
  ASSERT_FALSE(missing);
  auto* key = std::get_if<history::HistoryError::MissingKey>(&missing.error().v);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key, "locate_template");

  h.locate_template = (perch::endpoint_dir("alpha") / "history.log").string();
  h.normalize_command = "sh -c \"tr a-z A-Z\"";
  EXPECT_EQ(history::read_lines(h, {}, "alpha", std::nullopt, 20s), (std::vector<std::string>{"  FIRST", " SECOND"}));

  h.strategy = manifest::HistoryStrategy::Fetcher;
  h.fetcher = "sh -c \"echo {session_id}; exit 4\"";
  auto exited = history::read_lines(h, {{"session_id", "s1"}}, "alpha", std::nullopt, 20s);
  ASSERT_FALSE(exited);
  auto* ex = std::get_if<history::HistoryError::Exited>(&exited.error().v);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->status, 4u);
  h.fetcher = "sh -c \"echo {session_id}\"";
  EXPECT_EQ(history::read_lines(h, {{"session_id", "s1"}}, "alpha", std::nullopt, 20s),
            (std::vector<std::string>{"s1"}));
}

TEST(PsycheTurn, AnOverrunKillsWhatTheRoleStartedToo) {
  RoleAdapter a;
  qel::test::TempDir scratch;
  const auto pidfile = scratch.path() / "grandchild.pid";
  auto r = run_psyche_turn(a.invoker("sleep 60 & echo $! > " + pidfile.string() + "; wait"), kKeys, 500ms, "");
  ASSERT_FALSE(r);
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killed with its group; init reaps it once it is an orphan.
  EXPECT_TRUE(qel::test::wait_until([&] { return ::kill(pid, 0) != 0; }, 20s)) << pid;
}

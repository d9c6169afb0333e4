// A hosted session's activity as a digest, on a real daemon on a temporary state home:
// the session pushes its records with `qel api digest-entry` the way a log-less
// adapter does, and `qel endpoint digest` reads them back from the daemon's digest hub
// as text, as JSON and past a cursor. Every process of the home is killed at the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::Ran;
using qel::e2e::slurp;

class EndpointDigest : public qel::e2e::ShellHomeTest {
 protected:
  EndpointDigest() : ShellHomeTest("qel-digest") {}

  fs::path perch(const std::string& id) const { return t_.home / "vunery" / id; }

  // `qel endpoint digest ... --follow` in the background, its standard output in `out`.
  std::optional<qel::platform::ChildProcess> follow(std::vector<std::string> args, const fs::path& out) const {
    auto o = qel::e2e::qel_options(std::move(args), t_.env(), qel::e2e::session_vars());
    o.env["NO_COLOR"] = "1";
    return qel::e2e::spawn_to_file(std::move(o), out);
  }
};

// The session binds itself as an adapter's session start does, which gives it its api
// token; then each push sends one record, its verdict line kept in entries.log.
constexpr const char* kBind =
    "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\n"
    "T=$(cat \"$QEL_HOME/vunery/$QEL_AGENT_ID/api.token\")\n";
std::string push(const std::string& record) {
  return "printf '%s\\n' '" + record + "' | \"$Q\" api digest-entry \"$QEL_AGENT_ID\" --token \"$T\" 2>>\"$1/entries.log\"\n";
}

TEST_F(EndpointDigest, AHostedSessionsRecordsShowAsItsDigest) {
  qel::e2e::harness_adapter(t_, "log-less",
                            kBind + push(R"({"role":"input","text":"fix   the\nbuild"})") +
                                push(R"({"role":"agent","text":"Looking at the failing test."})") +
                                push(R"({"role":"tool","tool":{"name":"Bash","arg":"  make test  "}})") +
                                push(R"({"role":"nonsense"})") + "exec sleep 300\n",
                            false);
  ASSERT_EQ(qel({"endpoint", "create", "gamma", "--adapter", "log-less"}).code, 0);
  auto started = qel({"endpoint", "start", "gamma"});
  ASSERT_EQ(started.code, 0) << started.err;
  const auto log = t_.root / "src/log-less/entries.log";
  ASSERT_TRUE(qel::e2e::eventually([&] { return slurp(log).find("BAD_DIGEST_RECORD:gamma: ") != std::string::npos; },
                                   30s))
      << slurp(log) << slurp(t_.root / "src/log-less/bind.log");
  EXPECT_NE(slurp(log).find("DIGEST_ENTRY_LOGGED:gamma:"), std::string::npos) << slurp(log);
  // Only the three good records reached the store, one per line.
  const std::string stored = slurp(perch("gamma") / "digest.log");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 3) << stored;
  std::ofstream(perch("gamma") / ".idle");  // the turn is over, so it keeps its positions

  auto text = qel({"endpoint", "digest", "gamma"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "» fix the build\n  Looking at the failing test.\n  used: Bash(make test)\n");
  EXPECT_NE(text.err.find("DIGEST:gamma version="), std::string::npos) << text.err;

  auto json = qel({"endpoint", "digest", "gamma", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out;
  EXPECT_EQ(j["turns"][0]["input"], "fix   the\nbuild");
  EXPECT_EQ(j["turns"][0]["input_seq"], 0);
  EXPECT_EQ(j["turns"][0]["entries"][1]["ToolSprint"]["seq"], 2);
  EXPECT_TRUE(j["version"].is_number());

  // Past the cursor only the tool sprint is new; past the newest seq nothing is.
  auto after = qel({"endpoint", "digest", "gamma", "--after", "1"});
  EXPECT_EQ(after.out, "» fix the build\n  used: Bash(make test)\n") << after.err;
  auto none = qel({"endpoint", "digest", "gamma", "--after", "2"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");

  // Following: the first update is the whole digest, and a record pushed later comes
  // as the next update.
  const auto followed = t_.root / "follow.out";
  auto follower = follow({"endpoint", "digest", "gamma", "--follow", "--json"}, followed);
  ASSERT_TRUE(follower);
  auto lines = [&] {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(followed));
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  };
  ASSERT_TRUE(qel::e2e::eventually([&] { return lines().size() == 1; }, 30s)) << slurp(followed);
  EXPECT_EQ(lines()[0]["from"], 0);
  EXPECT_EQ(lines()[0]["turns"][0]["input"], "fix   the\nbuild");
  std::string token = slurp(perch("gamma") / "api.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  auto pushed = qel({"api", "digest-entry", "gamma", "--token", token}, R"({"role":"agent","text":"Fixed it."})");
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  ASSERT_TRUE(qel::e2e::eventually([&] { return lines().size() == 2; }, 30s)) << slurp(followed);
  EXPECT_EQ(lines()[1]["version"], lines()[0]["version"].get<std::uint64_t>() + 1);
  EXPECT_NE(lines()[1].dump().find("Fixed it."), std::string::npos) << lines()[1].dump();
  qel::e2e::kill_and_reap(follower);

  auto nobody = qel({"endpoint", "digest", "nobody"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_NE(nobody.err.find("NO_DIGEST:nobody has no activity buffer (no session-log source / no records yet?)"),
            std::string::npos)
      << nobody.err;

  auto follow = qel({"endpoint", "digest", "gamma@elsewhere", "--follow"});
  EXPECT_EQ(follow.code, 1);
  EXPECT_NE(follow.err.find("CROSS_NODE_FOLLOW_UNSUPPORTED:gamma@elsewhere — the digest delta stream is node-local"),
            std::string::npos)
      << follow.err;

  // A follow streams the hub's own window: beside --last or --after it is refused in
  // words at once, and follows nothing.
  const std::string window = "DIGEST_FOLLOW_WINDOW:gamma \u2014 --follow streams the digest's own window (the last 3 "
                             "turns, or as many as the adapter's manifest sets) and takes neither --last nor --after, "
                             "so nothing was followed: read the turns you want with `qel endpoint digest gamma ";
  for (const auto& [flag, value] : {std::pair{"--last", "5"}, std::pair{"--after", "1"}}) {
    auto windowed = qel({"endpoint", "digest", "gamma", "--follow", flag, value});
    EXPECT_EQ(windowed.code, 1) << flag;
    EXPECT_EQ(windowed.out, "") << flag;
    EXPECT_EQ(windowed.err.rfind(window + flag, 0), 0u) << windowed.err;
  }
}

// A plain follow of a session that listens, and so notes each message in its digest:
// every message shows once as it lands, and what the follow printed in the end reads as
// the digest then does, though each message came as the whole of one growing turn.
TEST_F(EndpointDigest, APlainFollowPrintsEachNewLineOnce) {
  const auto src = qel::e2e::harness_adapter(
      t_, "ls", qel::e2e::kListeningSession,
      false);
  ASSERT_EQ(qel({"endpoint", "create", "beta", "--adapter", "ls"}).code, 0);
  auto started = qel({"endpoint", "start", "beta"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(qel::e2e::eventually([&] { return slurp(src / "listen.err").find("READY:beta\n") != std::string::npos; },
                                   60s))
      << slurp(src / "listen.err");

  const auto followed = t_.root / "plain.out";
  auto follower = follow({"endpoint", "digest", "beta", "--follow"}, followed);
  ASSERT_TRUE(follower);
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Each message is sent once the one before it shows, so that each comes as an update
  // of its own.
  const std::vector<std::string> messages{"first-note", "second-note", "third-note"};
  for (const auto& m : messages) {
    auto sent = qel({"send", "beta", "--from", "ops"}, m);
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_TRUE(qel::e2e::eventually([&] { return count(slurp(followed), m + "</EVENT>") > 0; }, 60s))
        << slurp(followed) << slurp(src / "listen.err");
  }
  const std::string printed = slurp(followed);
  for (const auto& m : messages) EXPECT_EQ(count(printed, m + "</EVENT>"), 1u) << printed;
  EXPECT_EQ(count(printed, "\n"), 3u) << printed;
  auto now = qel({"endpoint", "digest", "beta"});
  EXPECT_EQ(now.code, 0) << now.err;
  EXPECT_EQ(printed, now.out);
  qel::e2e::kill_and_reap(follower);
}

// A record that escapes half a surrogate pair alone reaches both faces of the digest
// with U+FFFD in its place, and the daemon drops nothing.
TEST_F(EndpointDigest, ALoneSurrogateShowsAsTheReplacementCharacter) {
  fs::create_directories(perch("delta"));
  std::ofstream(perch("delta") / "digest.log") << R"({"role":"input","text":"q \ud800"})" "\n"
                                                  R"({"context_kind":"vun_message","body":"m \udc00"})" "\n";
  std::ofstream(perch("delta") / ".idle");
  auto text = qel({"endpoint", "digest", "delta"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "» q \uFFFD\n  + [vun_message] m \uFFFD\n") << text.err;
  auto json = qel({"endpoint", "digest", "delta", "--json"});
  auto j = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out << json.err;
  EXPECT_EQ(j["turns"][0]["input"], "q \uFFFD");
  EXPECT_EQ(slurp(t_.home / "logs/daemon.stderr.log").find("DIGEST_SKIP"), std::string::npos) << t_.daemon_log_tail();
}

TEST_F(EndpointDigest, DigestEntryStoresTheTrimmedRecordAndRefusesEmptyInput) {
  fs::create_directories(perch("delta"));
  std::ofstream(perch("delta") / "info.json")
      << R"({"id":"delta","started":"0","state":"live_agent","pid":1,"session_id":"sess-d"})";
  auto ok = qel({"api", "digest-entry", "delta", "--session-id", "sess-d"}, "  {\"role\":\"agent\",\"text\":\"hi\"}  \n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(ok.err.ends_with("DIGEST_ENTRY_LOGGED:delta:29\n")) << ok.err;
  EXPECT_EQ(slurp(perch("delta") / "digest.log"), "{\"role\":\"agent\",\"text\":\"hi\"}\n");
  auto empty = qel({"api", "digest-entry", "delta", "--session-id", "sess-d"}, " \n \n");
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(empty.err.ends_with("EMPTY_RECORD: digest-entry read nothing on stdin\n")) << empty.err;
}

}  // namespace

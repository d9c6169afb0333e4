// One message's road on one node, against a real daemon on a temporary state home:
// `qel send` into a hosted shell endpoint types the EVENT text into its terminal; with
// the session gone the same send is queued and the endpoint's poll drains it; a hosted
// session that holds `qel api listen` receives a message live, in EVENT-PART chunks.
// The hosted sessions bind themselves (`qel api bind`, or seed then listen) the way an
// adapter's session start does. Every process that carries the test's state home is
// killed in TearDown.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace {
namespace message_road_e2e_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::Ran;
using qel::e2e::slurp;
using qel::e2e::TerminalWatch;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  return qel::e2e::eventually(cond, limit, 25ms);
}

class MessageRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    // This process talks to the same broker as the commands it runs.
    t_.export_env({{"QEL_HOME", home_.string()}, {"XDG_RUNTIME_DIR", run_.string()}});
  }

  void TearDown() override { t_.sweep(); }

  // One qel command with both streams captured and `input` on standard input, bounded
  // to 60 s. The arguments are the test's own words, quoted for the shell.
  Ran qel(const std::vector<std::string>& args, const std::string& input = "") const {
    auto set = t_.env();
    set["NO_COLOR"] = "1";
    auto unset = qel::e2e::session_vars();
    unset.push_back("QEL_API_TOKEN");
    return qel::e2e::shell_run(qel::e2e::env_prefix(unset, set), args, root_, input);
  }

  // A harness adapter whose session runs `session` (a shell script, given the adapter
  // directory as $1) with the endpoint and session id in its environment.
  fs::path adapter(const std::string& name, const std::string& session, bool translator) {
    return qel::e2e::harness_adapter(t_, name, session, translator);
  }

  void start(const std::string& id, const std::string& adapter_name) {
    auto created = qel({"endpoint", "create", id, "--adapter", adapter_name});
    ASSERT_EQ(created.code, 0) << created.err;
    auto started = qel({"endpoint", "start", id});
    ASSERT_EQ(started.code, 0) << started.err;
  }

  fs::path perch(const std::string& id) const { return home_ / "vunery" / id; }

  qel::e2e::TempHome t_{"qel-road"};
  const fs::path &root_ = t_.root, &home_ = t_.home, &run_ = t_.run;
};

TEST_F(MessageRoad, SendTypesIntoAHostedShellThenQueuesForPollOnceItIsGone) {
  adapter("sh", "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/sh -i\n", true);
  start("alpha", "sh");
  ASSERT_TRUE(wait_for([&] { return slurp(root_ / "src/sh/bind.log").find("BOUND:alpha token=") != std::string::npos; }))
      << slurp(root_ / "src/sh/bind.log");
  std::ofstream(perch("alpha") / ".idle");  // the agent's turn is over: the idle window is open

  TerminalWatch term("alpha");
  ASSERT_EQ(term.error(), "");
  auto sent = qel({"send", "alpha", "--from", "ops"}, "hello over the pty\n");
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("SENT:alpha\n"), std::string::npos) << sent.err;
  EXPECT_TRUE(term.seen("hello over the pty</EVENT>")) << term.output();
  EXPECT_NE(term.output().find("<EVENT type=\"msg\" from=\"ops\" msg-id=\""), std::string::npos) << term.output();

  // The session is gone: the same send waits in the spool, and the endpoint's poll
  // (behind its api token) takes it.
  auto stopped = qel({"endpoint", "stop", "alpha"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  auto queued = qel({"send", "alpha", "--from", "ops"}, "hello again\n");
  EXPECT_EQ(queued.code, 0) << queued.err;
  EXPECT_NE(queued.err.find("QUEUED:alpha\n"), std::string::npos) << queued.err;

  std::string token = slurp(perch("alpha") / "api.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(fs::status(perch("alpha") / "api.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto polled = qel({"api", "poll", "alpha", "--token", token});
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_TRUE(polled.out.starts_with("<EVENT type=\"msg\" from=\"ops\" msg-id=\"")) << polled.out;
  EXPECT_TRUE(polled.out.ends_with(">hello again</EVENT>\n")) << polled.out;
  auto again = qel({"api", "poll", "alpha", "--token", token});
  EXPECT_EQ(again.out, "");  // drained once
}

TEST_F(MessageRoad, AListenerInAHostedSessionReceivesAMessageLiveInParts) {
  adapter("ls", qel::e2e::kListeningSession, false);
  start("beta", "ls");
  const auto err = root_ / "src/ls/listen.err";
  ASSERT_TRUE(wait_for([&] { return slurp(err).find("READY:beta\n") != std::string::npos; })) << slurp(err);
  EXPECT_EQ(slurp(root_ / "src/ls/seed.log").find("SEEDED:"), 0u) << slurp(root_ / "src/ls/seed.log");
  EXPECT_EQ(slurp(err).find("BOUND:beta token="), 0u) << slurp(err);

  std::string body;
  for (int i = 0; i < 40; ++i) body += "word" + std::to_string(i) + "-abcdefghij ";
  body.pop_back();
  auto sent = qel({"send", "beta", "--from", "ops"}, body);
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.err.find("SENT:beta\n"), std::string::npos) << sent.err;

  const auto out = root_ / "src/ls/listen.out";
  ASSERT_TRUE(wait_for([&] { return slurp(out).find("</EVENT-PART>\n") != std::string::npos &&
                                    slurp(out).find(body.substr(body.size() - 10)) != std::string::npos; }))
      << slurp(out);
  // Parts of at most 400 bytes, one per line; their pieces joined give the message.
  std::istringstream lines(slurp(out));
  std::string line, joined;
  int parts = 0;
  while (std::getline(lines, line)) {
    ++parts;
    EXPECT_LE(line.size(), 400u) << line;
    EXPECT_TRUE(line.starts_with("<EVENT-PART seq=\"" + std::to_string(parts) + "/")) << line;
    ASSERT_TRUE(line.ends_with("</EVENT-PART>")) << line;
    if (parts == 1) {
      EXPECT_NE(line.find(" type=\"msg\" from=\"ops\" msg-id=\""), std::string::npos) << line;
    }
    auto open = line.find('>');
    joined += line.substr(open + 1, line.size() - open - 1 - std::string("</EVENT-PART>").size());
  }
  EXPECT_GT(parts, 1);
  EXPECT_EQ(joined, body);

  // What the listener received is noted in the endpoint's digest log, folded and cut,
  // and the endpoint's digest shows it.
  const auto log = perch("beta") / "digest.log";
  ASSERT_TRUE(wait_for([&] { return slurp(log).find(R"("context_kind":"vun_message")") != std::string::npos; }))
      << slurp(log);
  EXPECT_NE(slurp(log).find("\u2026\",\"ts\":\""), std::string::npos) << slurp(log);
  auto digest = qel({"endpoint", "digest", "beta"});
  EXPECT_EQ(digest.code, 0) << digest.err;
  EXPECT_TRUE(digest.out.starts_with("  + [vun_message] <EVENT type=\"msg\" from=\"ops\" msg-id=\"")) << digest.out;
}

}  // namespace message_road_e2e_test
}  // namespace

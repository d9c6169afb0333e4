// `qel api` as a real process: a seed left by one call is bound by a later listen,
// which relays the spooled backlog on standard output; poll drains behind the
// perch's proof. The daemon's seed pipe is served by the test itself.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/seed_server_fixture.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "e2e/e2e_home.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"
#include "support/temp_home.hpp"

namespace seedmap = qel::client::seedmap;
using namespace std::chrono_literals;

namespace {

using qel::e2e::Ran;
using qel::e2e::slurp;

// qel with `args` under the test's environment; bounded to 20 s.
Ran run_qel(std::vector<std::string> args) {
  Ran r = qel::e2e::run_child(qel::e2e::qel_options(std::move(args), {}, {"QEL_API_TOKEN", "VUN_SESSION_ID"}),
                              {.input = std::nullopt, .out = true, .err = true}, 20s);
  if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
  return r;
}

class ApiProcess : public ::testing::Test {
 protected:
  ApiProcess() : env_({"XDG_RUNTIME_DIR"}) {
    env_.set("XDG_RUNTIME_DIR", run_dir_.string());
    name_ = qel::client::seed_socket_name();
    seed_.emplace(name_, map_);
  }
  ~ApiProcess() override {
    (void)seedmap::stop_barrier(name_);
    seed_.reset();
  }

  qel::test::TempHome home_;
  qel::test::EnvGuard env_;
  qel::test::TempDir tmp_{"qel-api-e2e"};
  std::filesystem::path run_dir_ = tmp_.path();
  std::string name_;
  std::shared_ptr<seedmap::SeedMap> map_ = std::make_shared<seedmap::SeedMap>();
  std::optional<qel::test::SeedServer> seed_;
};

TEST_F(ApiProcess, SeedThenListenOnceRelaysTheBacklogAndPollNeedsTheProof) {
  const std::string self = std::to_string(::getpid());
  auto seeded = run_qel({"api", "seed", "--pid", self, "--session-id", "sess-e2e"});
  ASSERT_EQ(seeded.code, 0) << seeded.err;
  EXPECT_EQ(seeded.err, "SEEDED:" + self + "\n");
  EXPECT_EQ(seeded.out, "");

  ASSERT_TRUE(qel::store::spool::enqueue(qel::store::perch::endpoint_dir("agent"), "peer", "first message"));
  auto listened = run_qel({"api", "--adapter", "", "listen", "agent", "--parent-pid", self, "--once"});
  EXPECT_EQ(listened.code, 0) << listened.err;
  EXPECT_EQ(listened.err.rfind("BOUND:agent token=<in api.token>\n", 0), 0u) << listened.err;
  EXPECT_NE(listened.err.find("\nREADY:agent\n"), std::string::npos) << listened.err;
  EXPECT_NE(listened.out.find("first message"), std::string::npos) << listened.out;
  EXPECT_EQ(listened.out, "<EVENT type=\"msg\" from=\"peer\">first message</EVENT>\n");
  // The agent reads its token from the perch's owner-only file, never from the terminal.
  const std::string token = slurp(qel::store::perch::endpoint_dir("agent") / "api.token");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(listened.err.find(token), std::string::npos);

  // Poll with a wrong token and no session id is refused; the perch's token drains.
  ASSERT_TRUE(qel::store::spool::enqueue(qel::store::perch::endpoint_dir("agent"), "peer", "second"));
  auto refused = run_qel({"api", "poll", "agent", "--token", std::string(64, 'f')});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "AUTH_REFUSED:agent (need --token or matching --session-id)\n");
  auto polled = run_qel({"api", "poll", "agent", "--token", token});
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"peer\">second</EVENT>\n");
  EXPECT_EQ(polled.err.find("POLL_EMPTY"), std::string::npos) << polled.err;
  // With nothing left the drain still answers, beside an empty standard output.
  auto empty = run_qel({"api", "poll", "agent", "--token", token});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "POLL_EMPTY:agent (nothing queued)\n");

  // The --once listener has exited, so its perch's owner is dead: a new session takes it.
  auto rescued = run_qel({"api", "poll", "agent", "--session-id", "next-session"});
  EXPECT_EQ(rescued.code, 0) << rescued.err;
  EXPECT_NE(rescued.err.find("re-pinned session sess-e2e -> next-session (dead-owner rescue)"), std::string::npos)
      << rescued.err;

  auto missing = run_qel({"api", "--manifest", "/nonexistent/m.toml", "poll", "agent"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("MANIFEST_READ:/nonexistent/m.toml: ", 0), 0u) << missing.err;
}

// A sender and a body from outside, printed by the listener and by a poll into the
// agent's terminal: their escapes shown as text, none left for that terminal to obey.
TEST_F(ApiProcess, ListenAndPollShowTheEscapesOfASenderAndABody) {
  const std::string self = std::to_string(::getpid());
  ASSERT_EQ(run_qel({"api", "seed", "--pid", self, "--session-id", "sess-x"}).code, 0);
  const auto dir = qel::store::perch::endpoint_dir("agent");
  const std::string sender = "peer\x1b[8m", body = "\x1b]0;PWNED\a\xc2\x9b" "2J\b";
  const std::string shown = "<EVENT type=\"msg\" from=\"peer\\u{1b}[8m\">\\u{1b}]0;PWNED\\u{7}\\u{9b}2J\\u{8}</EVENT>\n";
  ASSERT_TRUE(qel::store::spool::enqueue(dir, sender, body));
  auto listened = run_qel({"api", "--adapter", "", "listen", "agent", "--parent-pid", self, "--once"});
  EXPECT_EQ(listened.code, 0) << listened.err;
  EXPECT_EQ(listened.out, shown);
  ASSERT_TRUE(qel::store::spool::enqueue(dir, sender, body));
  auto polled = run_qel({"api", "poll", "agent", "--token", slurp(dir / "api.token")});
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_EQ(polled.out, shown);
}

TEST_F(ApiProcess, WorkersMintStopAndDrainBehindTheParentSession) {
  namespace perch = qel::store::perch;
  const std::string parent_info = R"({"id":"par","started":"0","pid":0,"session_id":"sess-p","state":"live_agent"})";
  std::filesystem::create_directories(perch::endpoint_dir("par"));
  std::ofstream(perch::endpoint_dir("par") / "info.json") << parent_info;

  auto started = run_qel({"api", "worker-start", "par", "--session-id", "sess-p", "--agent-type", "explore"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.out, "par-w1\n");
  EXPECT_EQ(started.err, "WORKER_STARTED:par-w1 under par\n");
  const auto dir = perch::endpoint_dir("par-w1");
  EXPECT_EQ(dir, perch::vunery_dir() / "par" / "nested" / "par-w1");

  ASSERT_TRUE(qel::store::spool::enqueue(dir, "lead", "go"));
  ASSERT_TRUE(qel::store::spool::enqueue_active_only(dir, "lead", "later"));
  auto refused = run_qel({"api", "worker-poll", "par-w1", "--session-id", "someone-else"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "AUTH_REFUSED:par-w1 (need a matching --session-id: the parent's current or the worker's registration "
            "sid)\n");
  EXPECT_EQ(refused.out, "");
  auto polled = run_qel({"api", "worker-poll", "par-w1", "--session-id", "sess-p"});
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"lead\">go</EVENT>\n");
  auto drained = run_qel({"api", "worker-poll", "par-w1", "--session-id", "sess-p"});
  EXPECT_EQ(drained.code, 0);
  EXPECT_EQ(drained.out, "");  // the active-only row stays in the spool

  auto stopped = run_qel({"api", "worker-stop", "par-w1", "--session-id", "sess-p"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.err, "WORKER_STOPPED:par-w1\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "ready"));
  auto next = run_qel({"api", "worker-start", "par", "--session-id", "sess-p"});
  EXPECT_EQ(next.out, "par-w2\n");
}

TEST_F(ApiProcess, BoundaryThenDownloadShutdownAndSessionEnd) {
  namespace perch = qel::store::perch;
  const auto dir = perch::endpoint_dir("ag");
  std::filesystem::create_directories(dir);
  // Owned by this live test process, so no dead-owner rescue re-pins it.
  std::ofstream(dir / "info.json") << R"({"id":"ag","started":"0","pid":)" + std::to_string(::getpid()) +
                                          R"(,"session_id":"s1","state":"live_agent"})";

  auto empty = run_qel({"api", "boundary", "clear", "ag", "--to-session-id", "", "--session-id", "s1"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "USAGE: boundary requires a non-empty --to-session-id\n");
  auto rebound = run_qel({"api", "boundary", "compact", "ag", "--to-session-id", "s2", "--session-id", "s1"});
  EXPECT_EQ(rebound.code, 0) << rebound.err;
  EXPECT_NE(rebound.err.find("BOUNDARY:compact:ag -> s2\n"), std::string::npos) << rebound.err;
  EXPECT_EQ(slurp(dir / ".boundary-echo"), "s1");
  // The old session no longer proves anything; the new one does.
  auto stale = run_qel({"api", "psyche-download", "ag", "--session-id", "s1"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.err, "AUTH_REFUSED:ag (need --token or matching --session-id)\n");
  auto none = run_qel({"api", "psyche-download", "ag", "--session-id", "s2"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO-CONTEXT:ag\n");

  auto down = run_qel({"api", "--adapter", "", "shutdown", "ag", "--session-id", "s2"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(down.err, "SHUTDOWN:ag (non-live soft-stop)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "ready"));

  auto soft = run_qel({"api", "session-end", "ag", "--session-id", "s2"});
  EXPECT_EQ(soft.code, 0);
  EXPECT_EQ(soft.err, "SESSION_END:ag (soft; spool + history preserved)\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "info.json"));
  auto erased = run_qel({"api", "session-end", "ag", "--erase", "--session-id", "s2"});
  EXPECT_EQ(erased.code, 0) << erased.err;
  EXPECT_EQ(erased.err, "SESSION_END:ag (erased)\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace

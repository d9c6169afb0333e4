// A daemon held stopped (SIGSTOP, as Ctrl-Z in its terminal or a debugger leaves it)
// takes connections and says nothing. Every command that meets it ends within its bound
// with words that name it, what to do, and what the command did; once it goes on, the
// home is whole and each of those words was true.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/proc.hpp"
#include "e2e/home_test.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "store/db/spool.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "proto/identity.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::e2e::stopped_daemon {
namespace {

class StoppedDaemon;

// What a case runs and says besides the daemon's silence; what it left, seen once the
// daemon goes on; and the command that runs then (none: nothing is run again), which
// the daemon now answers, ending with 0 when `again_zero`.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  const char* said;
  std::function<void(const StoppedDaemon&)> left;
  std::vector<std::string> again;
  bool again_zero = true;
};

class StoppedDaemon : public ExportedHomeTest {
 protected:
  StoppedDaemon() : ExportedHomeTest("qel-stopped") {}

  void SetUp() override {
    ExportedHomeTest::SetUp();
    auto src = t_.root / "src" / "sh";
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml")
        << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sh -i\"\n";
    register_adapter(home_, "sh", src);
    // alpha lives on a node of the subnet this one holds, as its registry last heard.
    write_subnet(home_);
    auto far = store::identity::load_or_mint_node_key_at(root_ / "far.key");
    ASSERT_TRUE(far);
    wire::Instance row;
    row.node = proto::identity::to_hex(far->public_key());
    row.epoch = 1;
    row.node_label = "far";
    wire::RosterSnapshot snap;
    snap.by_id["alpha"].push_back(row);
    snap.node_labels[row.node] = wire::NodeLabel{"far", 1};
    fs::create_directories(home_ / "identity" / "registry");
    std::ofstream(home_ / "identity" / "registry" / "lab.json") << wire::write_roster_snapshot(snap);

    spawn_daemon();
    ASSERT_TRUE(eventually([&] { return client::is_running(); }, 60s)) << log();
    auto made = qel({"endpoint", "create", "here", "--adapter", "sh"});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  void TearDown() override {
    // Whatever failed, the daemon goes on before the fixture stops it.
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
    ExportedHomeTest::TearDown();
  }

  Ran qel(std::vector<std::string> args, const std::string& input = "") const {
    return run_child(options(std::move(args)), Streams{input, true, true}, 60s);
  }

  // SIGSTOP, as Ctrl-Z leaves it, and seen stopped.
  void stop_daemon() const {
    ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return platform::proc::is_stopped(static_cast<std::uint32_t>(daemon_->pid())); }, 60s));
  }
  // With the daemon held stopped, the commands all at once: each holds only its own seat.
  std::vector<Ran> run_beside_stopped(const std::vector<std::vector<std::string>>& commands) const {
    std::vector<Ran> ran(commands.size());
    stop_daemon();
    if (HasFatalFailure()) return ran;
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < commands.size(); ++i) running.emplace_back([&, i] { ran[i] = qel(commands[i]); });
    running.clear();
    return ran;
  }
  // Each row's command beside the stopped daemon: it names it, and says what `check` asks.
  template <class Row>
  void each_beside_stopped(const std::vector<Row>& rows,
                           const std::function<void(const Row&, const std::string&)>& check) const {
    std::vector<std::vector<std::string>> commands;
    for (const auto& r : rows) commands.push_back(r.args);
    const auto ran = run_beside_stopped(commands);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      expect_names_it(ran[i]);
      check(rows[i], ran[i].out + ran[i].err);
    }
  }
  // What a command that met it says: exit 1, the daemon by its pid, and the way on (a
  // listing renders its marks, so the command is looked for without its backticks).
  void expect_names_it(const Ran& r) const {
    const auto pid = std::to_string(daemon_->pid());
    const std::string said = r.out + r.err;
    EXPECT_TRUE(r.trouble.empty()) << r.trouble;
    EXPECT_EQ(r.code, 1) << said;
    EXPECT_NE(said.find("(pid " + pid + ") takes connections but does not answer"), std::string::npos) << said;
    EXPECT_NE(said.find("kill -CONT " + pid), std::string::npos) << said;
  }

 public:
  fs::path perch(const std::string& id) const { return home_ / "vunery" / id; }

};

TEST_F(StoppedDaemon, EveryCommandEndsNamingItAndWhatItSaidHoldsOnceItGoesOn) {
  const std::vector<std::string> create = {"endpoint", "create", "w15c", "--adapter", "sh"};
  const std::vector<std::string> describe = {"endpoint", "description", "set", "--id", "here", "a new description"};
  const std::vector<Case> cases = {
      {"create", create, "", "nothing was created",
       [](const StoppedDaemon& t) { EXPECT_FALSE(fs::exists(t.perch("w15c"))); }, create},
      {"description", describe, "", "nothing was changed",
       [](const StoppedDaemon& t) {
         auto rec = store::info_json::read(t.perch("here"));
         ASSERT_TRUE(rec);
         EXPECT_FALSE(rec->resources) << *rec->resources;
       },
       describe},
      {"list", {"endpoint", "list"}, "", "what this node's files hold", [](const StoppedDaemon&) {},
       {"endpoint", "list"}},
      {"send local", {"send", "here"}, "for here", "waits whole in here's spool",
       [](const StoppedDaemon& t) {
         auto left = store::spool::pending_count(t.perch("here"));
         ASSERT_TRUE(left);
         EXPECT_EQ(*left, 1u);
       },
       {}},
      {"send unknown", {"send", "nobody"}, "for nobody", "nothing was sent and nothing is queued",
       [](const StoppedDaemon& t) { EXPECT_FALSE(fs::exists(t.perch("nobody"))); }, {"send", "nobody"}, false},
      {"send remote", {"send", "alpha"}, "for alpha", "nothing was sent and nothing is queued",
       [](const StoppedDaemon& t) { EXPECT_FALSE(fs::exists(t.perch("alpha"))); }, {"send", "alpha"}, false},
      {"status", {"node", "status"}, "", "daemon: not answering", [](const StoppedDaemon&) {}, {"node", "status"}},
  };

  const auto pid = std::to_string(daemon_->pid());
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  // All at once: each command holds only its own seat.
  std::vector<Ran> ran(cases.size());
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < cases.size(); ++i)
      running.emplace_back([&, i] { ran[i] = qel(cases[i].args, cases[i].input); });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = ran[i];
    const std::string said = r.out + r.err;
    EXPECT_TRUE(r.trouble.empty()) << r.trouble;
    EXPECT_NE(r.code, 0) << said;
    EXPECT_NE(said.find("(pid " + pid + ") takes connections but does not answer"), std::string::npos) << said;
    EXPECT_NE(said.find("`kill -CONT " + pid + "`"), std::string::npos) << said;
    EXPECT_NE(said.find("`qel node stop --force`"), std::string::npos) << said;
    EXPECT_NE(said.find(cases[i].said), std::string::npos) << said;
  }

  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return client::is_running(); }, 60s)) << log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.left(*this);
  }
  for (const auto& c : cases) {
    if (c.again.empty()) continue;
    SCOPED_TRACE(c.name);
    auto again = qel(c.again, c.input);
    const std::string said = again.out + again.err;
    EXPECT_TRUE(again.trouble.empty()) << again.trouble;
    EXPECT_EQ(said.find("does not answer"), std::string::npos) << said;
    if (c.again_zero) {
      EXPECT_EQ(again.code, 0) << said;
    }
  }
  auto status = qel({"node", "status"});
  EXPECT_NE(status.out.find("daemon: running (pid " + pid + ")"), std::string::npos) << status.out;
  auto rec = store::info_json::read(perch("here"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->resources.value_or(""), "a new description");
  EXPECT_TRUE(fs::exists(perch("w15c") / "info.json"));
}

// A verb that changes what runs asks the daemon what runs: beside one held stopped it
// says so and changes nothing, so once the daemon goes on the session runs as it ran,
// its record, address and ready marker as they were; the same verbs then do their work.
TEST_F(StoppedDaemon, AVerbOnWhatRunsChangesNothingAndTheSessionRunsOn) {
  struct Verb {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  };
  const std::vector<Verb> verbs = {
      {"stop", {"endpoint", "stop", "delta"}, "STOP_FAIL:delta: "},
      {"suspend", {"endpoint", "suspend", "delta"}, "SUSPENDED_FAIL:delta: "},
      {"wake", {"endpoint", "wake", "delta"}, "WOKE_FAIL:delta: "},
      {"shutdown", {"endpoint", "shutdown", "delta"}, "SHUTDOWN_FAIL:delta: "},
      {"rename", {"endpoint", "rename", "delta", "there"}, "ENDPOINT_RENAME_FAIL:delta: "},
      {"purge", {"endpoint", "purge", "delta", "--force", "--yes"}, "PURGE_FAIL:delta: "},
  };
  // A session that runs until it is ended.
  const auto src = root_ / "src" / "stub";
  fs::create_directories(src);
  std::ofstream(src / "manifest.toml")
      << "[adapter]\nname = \"stub\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
         "[session.self]\ncommand = \"sleep 600\"\n";
  register_adapter(home_, "stub", src);
  auto made = qel({"endpoint", "create", "delta", "--adapter", "stub"});
  ASSERT_EQ(made.code, 0) << made.err;
  auto started = qel({"endpoint", "start", "delta"});
  ASSERT_EQ(started.code, 0) << started.err;
  std::optional<wire::msg::SessionInfo> before;
  ASSERT_TRUE(eventually([&] { return (before = hosted_session("delta")).has_value(); }, 60s)) << log();
  const auto record = store::info_json::read(perch("delta"));
  ASSERT_TRUE(record);
  const bool marked = fs::exists(store::perch::ready_marker_path("delta"));

  each_beside_stopped<Verb>(verbs, [](const Verb& v, const std::string& said) {
    EXPECT_NE(said.find(v.said), std::string::npos) << said;
    EXPECT_NE(said.find("nothing was"), std::string::npos) << said;
  });

  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return client::is_running(); }, 60s)) << log();
  auto after = hosted_session("delta");
  ASSERT_TRUE(after) << log();
  EXPECT_EQ(after->session_id, before->session_id);
  EXPECT_EQ(after->pid, before->pid);
  auto now = store::info_json::read(perch("delta"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, record->status);
  EXPECT_EQ(now->rest_state, record->rest_state);
  EXPECT_EQ(fs::exists(store::perch::ready_marker_path("delta")), marked);
  EXPECT_FALSE(fs::exists(perch("there")));

  // On the daemon that answers, each verb does its work.
  const std::vector<Verb> again = {
      {"suspend", {"endpoint", "suspend", "delta"}, "SUSPENDED:delta (active -> suspended)"},
      {"wake", {"endpoint", "wake", "delta"}, "WOKE:delta (suspended -> active)"},
      {"stop", {"endpoint", "stop", "delta"}, "STOPPED:delta"},
  };
  for (const auto& v : again) {
    SCOPED_TRACE(v.name);
    auto r = qel(v.args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(v.said), std::string::npos) << r.out << r.err;
  }
  EXPECT_TRUE(eventually([&] { return !hosted_session("delta"); }, 60s)) << log();
}

// What a command that only reads says beside the stopped daemon: that it runs and does
// not answer, naming it and the way out, never that it is not running (whose way out,
// starting it, is then refused); and exit 1, as every command that meets it.
TEST_F(StoppedDaemon, ReadersSayItRunsAndDoesNotAnswer) {
  struct Reader {
    const char* name;
    std::vector<std::string> args;
    const char* said;  // besides the daemon's words
  };
  const std::vector<Reader> readers = {
      {"subnet status", {"subnet", "status"}, "last-known gossip, not live reachability"},
      {"subnet status --nodes", {"subnet", "status", "--nodes"}, "last-known gossip, not live reachability"},
      {"subnet status --json", {"subnet", "status", "--json"}, "\"daemon_not_answering\""},
      {"docs url", {"docs", "url"}, "which port serves the docs is known once it answers"},
      {"node stop", {"node", "stop"}, "DAEMON_STOP_REFUSED: "},
  };
  each_beside_stopped<Reader>(readers, [](const Reader& r, const std::string& said) {
    EXPECT_NE(said.find(r.said), std::string::npos) << said;
    EXPECT_EQ(said.find("NOT running"), std::string::npos) << said;
    EXPECT_EQ(said.find("older daemon"), std::string::npos) << said;
  });
  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return client::is_running(); }, 60s)) << log();
  auto status = qel({"subnet", "status"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_EQ((status.out + status.err).find("does not answer"), std::string::npos) << status.out;
  // A description is an endpoint's own: one that is not there is named as such.
  auto missing = qel({"endpoint", "description", "set", "--id", "nosuch", "words"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("DESCRIPTION_FAIL:nosuch: no endpoint by that id is on "), std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("nothing was changed"), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find("os error"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(perch("nosuch")));
}

// A stop just under the local pipe's 10 s is a pause, not silence: a follow that heard the
// daemon a moment before it stopped is still following once it goes on, and takes the
// next record.
TEST_F(StoppedDaemon, AStopJustUnderThePipesBoundIsOnlyAPause) {
  harness_adapter(t_, "binds",
                  "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\n"
                  "printf '%s\\n' '{\"role\":\"agent\",\"text\":\"first\"}' | \"$Q\" api digest-entry \"$QEL_AGENT_ID\" "
                  "--token \"$(cat \"$QEL_HOME/vunery/$QEL_AGENT_ID/api.token\")\" 2>>\"$1/entries.log\"\n"
                  "exec sleep 600\n",
                  false);
  ASSERT_EQ(qel({"endpoint", "create", "gamma", "--adapter", "binds"}).code, 0);
  ASSERT_EQ(qel({"endpoint", "start", "gamma"}).code, 0);
  ASSERT_TRUE(eventually([&] { return slurp(perch("gamma") / "digest.log").find("first") != std::string::npos; }, 60s))
      << slurp(root_ / "src/binds/entries.log") << slurp(root_ / "src/binds/bind.log");
  std::string token = slurp(perch("gamma") / "api.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  auto push = [&](const std::string& text) {
    return qel({"api", "digest-entry", "gamma", "--token", token}, R"({"role":"agent","text":")" + text + R"("})");
  };
  const auto followed = root_ / "follow.out";
  auto o = options({"endpoint", "digest", "gamma", "--follow", "--json"});
  o.env["NO_COLOR"] = "1";
  auto follower = spawn_to_file(std::move(o), followed);
  ASSERT_TRUE(follower);
  auto updates = [&] {
    const auto text = slurp(followed);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(eventually([&] { return updates() == 1; }, 60s)) << slurp(followed);
  ASSERT_EQ(push("second").code, 0);
  // The follow heard the daemon just now: from here its quiet is the stop's alone.
  ASSERT_TRUE(eventually([&] { return updates() == 2; }, 60s, 5ms)) << slurp(followed);
  ASSERT_NO_FATAL_FAILURE(stop_daemon());
  // The stop itself, under the pipe's bound by what a loaded machine takes to tell the
  // follow's update and stop the daemon after it.
  std::this_thread::sleep_for(7s);
  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  ASSERT_EQ(push("third").code, 0);
  EXPECT_TRUE(eventually([&] { return updates() == 3; }, 60s)) << slurp(followed);
  EXPECT_NE(slurp(followed).find("third"), std::string::npos) << slurp(followed);
  auto ended = follower->try_wait();
  EXPECT_TRUE(ended && !*ended) << "the follow still follows";
  kill_and_reap(follower);
}

// What the words tell the user to do works: `node stop` without --force refuses, saying
// why, and `node stop --force` lets the stopped daemon go on and stops it; the home then
// starts again as any other.
TEST_F(StoppedDaemon, StopForceEndsItAndTheHomeStartsAgain) {
  const auto pid = std::to_string(daemon_->pid());
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  auto plain = qel({"node", "stop"});
  EXPECT_TRUE(plain.trouble.empty()) << plain.trouble;
  EXPECT_EQ(plain.code, 1) << plain.err;
  EXPECT_NE(plain.err.find("(pid " + pid + ") takes connections but does not answer"), std::string::npos) << plain.err;
  auto forced = qel({"node", "stop", "--force"});
  EXPECT_TRUE(forced.trouble.empty()) << forced.trouble;
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.err.find("DAEMON_STOPPED"), std::string::npos) << forced.err;
  auto ended = daemon_->wait_for(60s);
  ASSERT_TRUE(ended && *ended) << log();
  daemon_.reset();
  auto started = qel({"node", "start"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.err.find("DAEMON_STARTED"), std::string::npos) << started.err;
  auto status = qel({"node", "status"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("daemon: running"), std::string::npos) << status.out;
  // The daemon `node start` left is swept with the home.
  (void)qel({"node", "stop", "--force"});
}

// A daemon that runs but answers nothing (wedged): here a stand-in that takes every
// connection on the home's seed and broker pipes and says nothing. A command's wait on
// it ends once its ping goes unanswered too, naming that process as stopped or wedged.
TEST(WedgedDaemon, ACommandEndsNamingTheProcessThatTookItsConnection) {
  TempHome t("qel-wedged");
  ASSERT_TRUE(t.made());
  t.export_env(t.env(), session_vars());
  std::vector<platform::LocalListener> listeners;
  for (const auto& name : {client::seed_socket_name(), client::broker_socket_name()}) {
    auto l = platform::LocalListener::bind(name);
    ASSERT_TRUE(l) << l.error().text;
    listeners.push_back(std::move(*l));
  }
  std::mutex held_mu;
  std::vector<platform::LocalStream> held;
  std::vector<std::jthread> takers;
  for (auto& l : listeners)
    takers.emplace_back([&l, &held, &held_mu] {
      while (auto c = l.accept()) {
        std::lock_guard g(held_mu);
        held.push_back(std::move(*c));
      }
    });
  auto r = run_child(qel_options({"endpoint", "list"}, t.env(), session_vars()), Streams{std::nullopt, true, true},
                     60s);
  for (auto& l : listeners) l.shutdown();
  takers.clear();
  EXPECT_TRUE(r.trouble.empty()) << r.trouble;
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("(pid " + std::to_string(::getpid()) + ") takes connections but does not answer: it is "
                       "stopped or wedged"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("`qel node stop --force`"), std::string::npos) << r.err;
}

// A send to an endpoint of another node, from a node whose daemon is held stopped: it
// says nothing was sent, and that is so once the daemon goes on — the next send is the
// only one the other node ever takes.
class StoppedSender : public TwoNodes {};

TEST_F(StoppedSender, ARemoteSendSaysNothingWentAndTheOtherNodeNeverTakesIt) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();
  const auto pid = std::to_string(a_.proc->pid());
  Ran held;
  {
    HeldStill still(a_.proc->pid());
    ASSERT_TRUE(still.held());
    held = qel_on(a_, {"send", "beta"}, 60s, "while A is held");
  }
  EXPECT_TRUE(held.trouble.empty()) << held.trouble;
  EXPECT_NE(held.code, 0);
  EXPECT_NE(held.err.find("(pid " + pid + ") takes connections but does not answer"), std::string::npos) << held.err;
  EXPECT_NE(held.err.find("nothing was sent and nothing is queued"), std::string::npos) << held.err;

  ASSERT_TRUE(eventually([&] { return client::seedmap::ping(a_.seed_name()).has_value(); }, 60s)) << a_.log();
  // Held still, A heard nothing of B for a while: until it does again it holds B
  // offline, and a send then goes nowhere and says so.
  Ran sent;
  ASSERT_TRUE(eventually([&] {
    sent = qel_on(a_, {"send", "beta"}, 60s, "once A goes on");
    if (sent.code != 0) {
      EXPECT_NE(sent.err.find("nothing was sent"), std::string::npos) << sent.err;
    }
    return sent.code == 0;
  }, 90s, 500ms)) << sent.err << "\n" << b_.log();
  EXPECT_NE(sent.err.find("SENT(WAN)"), std::string::npos) << sent.err;
  auto taken = store::spool::pending_count(b_.endpoint_dir("beta"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1u);
}

}  // namespace
}  // namespace qel::e2e::stopped_daemon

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

#include "daemon/brain_client.hpp"
#include "daemon/brain_requests.hpp"
#include "daemon/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "wire/codec_util.hpp"
#include "wire/msg_session.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Types each event's text, then enter, then commits (the translation binary protocol).
constexpr const char* kTranslator = R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      t=${line#*\"envelope\":\"}; t=${t%\"\}}
      printf '{"text":"%s"}\n{"key":"enter"}\n{"commit":true}\n' "$t";;
  esac
done
)";

class MessageRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-road-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    run_ = root_ / "run";
    fs::create_directories(home_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    std::ofstream(home_ / "daemon.json") << R"({"relay": "disabled"})";
    // This process talks to the same broker as the commands it runs.
    saved_home_ = env_of("QEL_HOME");
    saved_run_ = env_of("XDG_RUNTIME_DIR");
    ::setenv("QEL_HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
  }

  void TearDown() override {
    for (int round = 0; round < 3; ++round) {
      auto pids = processes_of_home();
      if (pids.empty()) break;
      for (auto pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    restore("QEL_HOME", saved_home_);
    restore("XDG_RUNTIME_DIR", saved_run_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::optional<std::string> env_of(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }

  std::vector<pid_t> processes_of_home() const {
    std::vector<pid_t> out;
    const std::string needle = "QEL_HOME=" + home_.string();
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::string environ = slurp(e.path() / "environ");
      for (std::size_t at = 0; at < environ.size();) {
        std::size_t end = environ.find('\0', at);
        if (end == std::string::npos) end = environ.size();
        if (environ.compare(at, end - at, needle) == 0) {
          out.push_back(pid);
          break;
        }
        at = end + 1;
      }
    }
    return out;
  }

  // One qel command with both streams captured and `input` on standard input, bounded
  // to 60 s. The arguments are the test's own words, quoted for the shell.
  Ran qel(const std::vector<std::string>& args, const std::string& input = "") const {
    std::ofstream(root_ / "in", std::ios::binary) << input;
    std::string cmd = "env -u VUN_SESSION_ID -u QEL_AGENT_ID -u QEL_ENDPOINT_ID -u QEL_API_TOKEN -u SUDO_UID -u SUDO_GID NO_COLOR=1";
    cmd += " QEL_HOME='" + home_.string() + "' XDG_RUNTIME_DIR='" + run_.string() + "' QEL_NTP_SERVER=off";
    cmd += " timeout 60 '" + std::string(QEL_BINARY) + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " <'" + (root_ / "in").string() + "' >'" + (root_ / "out").string() + "' 2>'" + (root_ / "err").string() + "'";
    int st = std::system(cmd.c_str());
    Ran r;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(root_ / "out");
    r.err = slurp(root_ / "err");
    return r;
  }

  // A harness adapter whose session runs `session` (a shell script, given the adapter
  // directory as $1) with the endpoint and session id in its environment.
  fs::path adapter(const std::string& name, const std::string& session, bool translator) {
    auto src = root_ / "src" / name;
    fs::create_directories(src);
    std::ofstream(src / "session.sh") << "#!/bin/sh\nQ='" << QEL_BINARY << "'\n" << session;
    std::string manifest = "[adapter]\nname = \"" + name +
                           "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                           "[session.self]\ncommand = \"/bin/sh {adapter_dir}/session.sh {adapter_dir}\"\n"
                           "[env.VUN_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
                           "[env.QEL_AGENT_ID]\ndirection = \"inject\"\nvalue = \"{id}\"\n";
    if (translator) {
      std::ofstream(src / "translator.sh") << kTranslator;
      manifest += "[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/translator.sh\"\n";
    }
    std::ofstream(src / "manifest.toml") << manifest;
    fs::create_directories(home_ / "adapters" / name);
    std::ofstream(home_ / "adapters" / name / "record.toml")
        << "name = \"" << name << "\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" << src.string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
    return src;
  }

  void start(const std::string& id, const std::string& adapter_name) {
    auto created = qel({"endpoint", "create", id, "--adapter", adapter_name});
    ASSERT_EQ(created.code, 0) << created.err;
    auto started = qel({"endpoint", "start", id});
    ASSERT_EQ(started.code, 0) << started.err;
  }

  fs::path perch(const std::string& id) const { return home_ / "vunery" / id; }

  fs::path root_, home_, run_;
  std::optional<std::string> saved_home_, saved_run_;
};

// Watches one hosted session's terminal output from its first byte.
class TerminalWatch {
 public:
  explicit TerminalWatch(const std::string& endpoint) {
    // The reader-thread carrier, whose reads take a deadline.
    auto b = qel::daemon::Brain::cold_start_pump(qel::daemon::broker_socket_name(), qel::platform::clock::now_ms(),
                                                 std::chrono::seconds(10), true);
    if (!b) {
      error_ = "connect: " + b.error().text;
      return;
    }
    brain_.emplace(std::move(*b));
    auto list = qel::daemon::list_sessions(*brain_);
    if (!list) {
      error_ = "sessions: " + list.error().text;
      return;
    }
    for (const auto& s : list->sessions)
      if (s.endpoint == endpoint) session_ = s.session_id;
    if (!session_) {
      error_ = "no hosted session for " + endpoint;
      return;
    }
    if (auto w = qel::daemon::watch_from(*brain_, *session_, 0, std::string("e2e")); !w) error_ = "watch: " + w.error().text;
  }
  const std::string& error() const { return error_; }

  // Reads output until `needle` has appeared or the deadline passes.
  bool seen(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (!brain_ || Clock::now() >= deadline) return false;
      auto f = brain_->read_frame(deadline);
      if (!f) return output_.find(needle) != std::string::npos;
      if (f->kind != "output") continue;
      auto ev = qel::wire::read_msg<qel::wire::msg::OutputEvent>(f->payload);
      if (!ev) continue;
      if (auto d = ev->data_b64.decode()) output_ += *d;
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  std::optional<qel::daemon::Brain> brain_;
  std::optional<std::uint64_t> session_;
  std::string output_;
  std::string error_;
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
  adapter("ls",
          "\"$Q\" api seed --pid $$ --session-id \"$VUN_SESSION_ID\" 2>\"$1/seed.log\"\n"
          "\"$Q\" api --adapter ls listen \"$QEL_AGENT_ID\" --parent-pid $$ >\"$1/listen.out\" 2>\"$1/listen.err\" &\n"
          "exec sleep 300\n",
          false);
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
}

}  // namespace

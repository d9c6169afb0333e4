// qel send --attachment against a real daemon: the snapshot is registered through the
// seed pipe, the message carries the link, and later edits of the file do not reach
// what is served.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "daemon/daemon_control.hpp"
#include "daemon/pipe_names.hpp"
#include "daemon/serve_host.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "proto/event.hpp"
#include "proto/json_codec.hpp"
#include "store/perch.hpp"
#include "store/serving.hpp"
#include "store/spool.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::platform::Fd;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

struct Ran {
  int code = -1;
  std::string err;
};

class SendAttachE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-att-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    run_ = root_ / "run";
    fs::create_directories(home_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    std::ofstream(home_ / "daemon.json") << R"({"relay": "disabled"})";
    for (auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    for (auto& k : removed_env()) ::unsetenv(k.c_str());
  }

  void TearDown() override {
    (void)run_qel({"node", "stop", "--force"}, "", 20s);
    for (int round = 0; round < 3; ++round) {
      auto pids = processes_of_home();
      if (pids.empty()) break;
      for (auto pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    if (daemon_) {
      (void)daemon_->signal(SIGKILL);
      (void)daemon_->wait();
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::map<std::string, std::string> env() const {
    return {{"QEL_HOME", home_.string()},
            {"XDG_RUNTIME_DIR", run_.string()},
            {"QEL_NTP_SERVER", "off"},
            {"QEL_TEST_EPHEMERAL_ADVISORY_PORTS", "1"},
            {"COMPUTERNAME", "Box"}};
  }
  static std::vector<std::string> removed_env() {
    return {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID",
            "QEL_API_TOKEN", "QEL_SESSION_ID", "QEL_DOCS_PORT", "CLICOLOR_FORCE", "FORCE_COLOR"};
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
      std::string stat = slurp(e.path() / "stat");
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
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

  qel::platform::SpawnOptions options(std::vector<std::string> args) const {
    qel::platform::SpawnOptions o;
    o.program = QEL_BINARY;
    o.args = std::move(args);
    o.env = env();
    o.env_remove = removed_env();
    return o;
  }

  // A short qel command with `input` on standard input; standard error captured.
  Ran run_qel(std::vector<std::string> args, const std::string& input, std::chrono::seconds bound = 30s) const {
    int e[2], i[2];
    if (::pipe2(e, O_CLOEXEC) != 0 || ::pipe2(i, O_CLOEXEC) != 0) return {};
    Fd rd(e[0]), wr(e[1]), in_rd(i[0]), in_wr(i[1]);
    auto o = options(std::move(args));
    o.stderr_fd = wr.get();
    o.stdin_fd = in_rd.get();
    o.null_stdio = true;
    auto child = qel::platform::spawn(o);
    wr.reset();
    in_rd.reset();
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().text;
      return {};
    }
    (void)!::write(in_wr.get(), input.data(), input.size());
    in_wr.reset();
    Ran r;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ADD_FAILURE() << "qel did not finish in time";
        (void)child->signal(SIGKILL);
        break;
      }
      pollfd fd{rd.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(rd.get(), buf, sizeof buf);
      if (n <= 0) break;
      r.err.append(buf, static_cast<std::size_t>(n));
    }
    auto st = child->wait();
    if (st) r.code = st->signal ? 128 + *st->signal : static_cast<int>(st->code);
    return r;
  }

  void start_daemon() {
    auto o = options({"node", "run"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([] { return qel::daemon::is_running(); }, 15s)) << log();
  }

  void make_perch(const std::string& id) {
    auto dir = home_ / "vunery" / id;
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << R"({"id":")" << id
                                     << R"(","started":"0","state":"live_agent","pid":0,"session_id":""})";
  }

  std::string log() const { return slurp(home_ / "logs" / "daemon.stderr.log"); }

  fs::path root_, home_, run_;
  std::optional<qel::platform::ChildProcess> daemon_;
};

TEST_F(SendAttachE2E, TheMessageCarriesLinksToSnapshotsTakenAtSendTime) {
  start_daemon();
  auto port = qel::daemon::servehost::query_docs_port(qel::daemon::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text << "\n" << log();
  make_perch("inbox");
  auto file = root_ / "work" / "notes.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "as sent";

  auto r = run_qel({"send", "inbox", "--from", "ops:alice", "--attachment", file.string(), "--ttl", "1h"},
                   "see the notes\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string url = "http://localhost:" + std::to_string(*port) + "/box/f/notes.txt";
  EXPECT_NE(r.err.find("ATTACHED:notes.txt: " + url + " (7 bytes, ttl 3600000ms)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("QUEUED:inbox"), std::string::npos) << r.err;

  auto rows = qel::store::spool::drain_inbox(
      qel::store::perch::endpoint_dir("inbox"),
      qel::store::spool::taker_stamp(qel::store::spool::TakenLeg::HookPoll, {}, {}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto ev = qel::proto::event::parse_event((*rows)[0].body);
  ASSERT_TRUE(ev) << (*rows)[0].body;
  auto links = qel::proto::event::attr(*ev, "attachments");
  ASSERT_TRUE(links) << (*rows)[0].body;
  EXPECT_EQ(*links, R"([{"name":"notes.txt","url":")" + url + R"(","bytes":7}])");
  EXPECT_EQ(ev->body, "see the notes");

  // The file changes after the send; the served snapshot does not.
  std::ofstream(file, std::ios::trunc) << "edited later";
  auto reg = qel::store::serving::read_registry_at(home_ / "serve" / "registry");
  ASSERT_TRUE(reg) << reg.error().text;
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_EQ(reg->entries[0].ttl_ms, std::optional<std::uint64_t>(3600000));
  EXPECT_EQ(slurp(reg->entries[0].path), "as sent");

  // A directory is refused before the daemon is asked; nothing more is registered.
  auto dir = run_qel({"send", "inbox", "--attachment", file.parent_path().string()}, "x");
  EXPECT_EQ(dir.code, 1);
  EXPECT_NE(dir.err.find("ATTACHMENT_REFUSED:" + file.parent_path().string() +
                         ": an attachment must be a regular file (nothing was sent)"),
            std::string::npos)
      << dir.err;
  auto after = qel::store::serving::read_registry_at(home_ / "serve" / "registry");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->entries.size(), 1u);
}

}  // namespace

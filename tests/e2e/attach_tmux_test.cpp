// The attach client in a real terminal: tmux runs it against a broker hosting a shell,
// send-keys types, capture-pane reads the screen.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/cmd_rc_go.hpp"
#include "daemon/brain_requests.hpp"
#include "daemon/broker.hpp"
#include "daemon/input_requests.hpp"
#include "daemon/op_ledger.hpp"
#include "daemon/pipe_names.hpp"
#include "daemon/sessions.hpp"
#include "platform/clipboard.hpp"
#include "platform/local_socket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run as the attach client when tmux starts this binary with the client variable set.
const int client_hook = [] {
  if (const char* t = std::getenv("QEL_ATTACH_TEST_CLIENT")) {
    std::string v = t;
    bool view = v.starts_with("view:");
    std::string target = view ? v.substr(5) : v;
    int code = qel::cli::cmd_rc(target, view ? qel::wire::msg::AttachIntent::Viewer
                                             : qel::wire::msg::AttachIntent::Control,
                                std::nullopt);
    std::fflush(nullptr);
    ::sleep(30);  // keep the pane for the test to read
    std::_Exit(code);
  }
  return 0;
}();

std::string tmux_socket() { return "qel-test-" + std::to_string(::getpid()); }

std::string run(const std::vector<std::string>& argv) {
  auto r = qel::platform::run_captured(argv, 5000ms);
  return r ? r->out : std::string();
}
std::vector<std::string> tmux(std::vector<std::string> rest) {
  std::vector<std::string> a = {"tmux", "-L", tmux_socket()};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}
std::string screen() { return run(tmux({"capture-pane", "-p", "-t", "t"})); }
bool wait_screen(std::string_view needle, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (screen().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class AttachTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-tmux-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    ::setenv("QEL_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    qel::platform::ignore_sigpipe();
    auto b = qel::daemon::Broker::make(qel::daemon::broker_socket_name());
    ASSERT_TRUE(b) << b.error().text;
    broker_ = *b;
    ASSERT_TRUE(qel::daemon::broker::install_op_ledger(*broker_, dir_ / "home" / "daemon-effects.log"));
    qel::daemon::broker::register_session_handlers(*broker_);
    qel::daemon::broker::register_input_handlers(*broker_);
    accept_ = std::thread([b = broker_] { (void)b->accept_loop(b); });
  }
  void TearDown() override {
    (void)run(tmux({"kill-server"}));
    if (broker_) broker_->shutdown();
    if (accept_.joinable()) accept_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void start_client(const std::string& what) {
    std::string cmd = "env QEL_HOME=" + (dir_ / "home").string() + " XDG_RUNTIME_DIR=" + (dir_ / "run").string() +
                      " QEL_ATTACH_TEST_CLIENT=" + what + " /proc/" + std::to_string(::getpid()) + "/exe";
    (void)run(tmux({"kill-session", "-t", "t"}));
    (void)run(tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", cmd}));
  }
  fs::path dir_;
  std::shared_ptr<qel::daemon::Broker> broker_;
  std::thread accept_;
};

TEST_F(AttachTmux, ShellTypeResizeDetachAndView) {
  if (!qel::platform::run_captured({"tmux", "-V"}, 2000ms)) GTEST_SKIP() << "no tmux";
  auto c = qel::daemon::Brain::cold_start_pump(qel::daemon::broker_socket_name(), 0, std::chrono::nanoseconds(10s), true);
  ASSERT_TRUE(c);
  qel::wire::msg::SpawnReq req;
  req.program = "/bin/sh";
  req.args = {"-i"};
  req.rows = 24;
  req.cols = 80;
  req.endpoint = "shell-ep";
  req.env = {{"PS1", "qel$ "}};
  ASSERT_TRUE(qel::daemon::spawn_session(*c, req));

  start_client("shell-ep");
  ASSERT_TRUE(wait_screen("qel$")) << screen();
  (void)run(tmux({"send-keys", "-t", "t", "echo hel''lo-attach", "Enter"}));
  ASSERT_TRUE(wait_screen("hello-attach")) << screen();
  (void)run(tmux({"resize-window", "-t", "t", "-x", "90", "-y", "25"}));
  (void)run(tmux({"send-keys", "-t", "t", "stty size", "Enter"}));
  ASSERT_TRUE(wait_screen("25 90")) << screen();
  (void)run(tmux({"send-keys", "-t", "t", "C-b", "d"}));
  ASSERT_TRUE(wait_screen("[detached — 'shell-ep' still running]")) << screen();

  start_client("view:shell-ep");
  ASSERT_TRUE(wait_screen("qel$")) << screen();
  (void)run(tmux({"send-keys", "-t", "t", "echo viewer-typed", "Enter"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(screen().find("viewer-typed\n"), std::string::npos);
  (void)run(tmux({"send-keys", "-t", "t", "C-b", "d"}));
  ASSERT_TRUE(wait_screen("[detached — 'shell-ep' still running]")) << screen();
}

}  // namespace

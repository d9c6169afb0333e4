// One message from `qel send` (run as a process, as an agent or a person would) into a
// shell endpoint that a real daemon hosts, until the text shows on the session's
// terminal: the command's start, the sender checks, the broker's endpoint-input, the
// inject worker and the translation binary typing it. Beside it, the same text typed
// through tmux (send-keys, then capture-pane polled until the text shows). Each
// iteration is one message; the counters give the median and 90th percentile in
// milliseconds. Run by hand:
//   build/send_bench --benchmark_counters_tabular=true
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/brain_client.hpp"
#include "daemon/brain_requests.hpp"
#include "daemon/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "wire/codec_util.hpp"
#include "wire/msg_session.hpp"

extern char** environ;

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kTranslator = R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      t=${line#*\"envelope\":\"}; t=${t%\"\}}
      printf '{"text":"%s"}\n{"key":"enter"}\n{"commit":true}\n' "$t";;
  esac
done
)";

void set_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program to its end with `input` on its standard input; its standard output
// is returned when `capture` is set, else dropped. Standard error is dropped.
std::string run(const std::vector<std::string>& argv, bool capture = false, const std::string& input = "") {
  int out[2], in[2];
  if (::pipe(out) != 0) return {};
  if (::pipe(in) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (capture) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (int fd : {out[0], out[1], in[0], in[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t k; (k = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(k));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

class TempHome {
 public:
  TempHome() {
    char t[] = "/tmp/qel-send-bench-XXXXXX";
    if (!::mkdtemp(t)) std::abort();
    dir = t;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("QEL_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("QEL_NTP_SERVER", "off", 1);
    for (auto v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"}) ::unsetenv(v);
  }
  ~TempHome() {
    run({QEL_BINARY, "node", "stop", "--force"});
    // Whatever still carries this state home (the daemon, the hosted shell).
    const std::string needle = "QEL_HOME=" + (dir / "home").string();
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::string env = slurp(e.path() / "environ");
      if (env.find(needle + '\0') != std::string::npos || env.ends_with(needle)) ::kill(pid, SIGKILL);
    }
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// A harness endpoint whose session binds itself and then runs an interactive sh.
bool host_shell(const fs::path& root, const std::string& id) {
  auto src = root / "src";
  fs::create_directories(src);
  std::ofstream(src / "session.sh") << "#!/bin/sh\n'" << QEL_BINARY
                                    << "' api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/sh -i\n";
  std::ofstream(src / "translator.sh") << kTranslator;
  std::ofstream(src / "manifest.toml")
      << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
         "[session.self]\ncommand = \"/bin/sh {adapter_dir}/session.sh {adapter_dir}\"\n"
         "[env.VUN_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
         "[env.QEL_AGENT_ID]\ndirection = \"inject\"\nvalue = \"{id}\"\n"
         "[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/translator.sh\"\n";
  auto home = root / "home";
  std::ofstream(home / "daemon.json") << R"({"relay": "disabled"})";
  fs::create_directories(home / "adapters/sh");
  std::ofstream(home / "adapters/sh/record.toml") << "name = \"sh\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \""
                                                   << src.string() << "\"\nregistered_at_ms = 1\nactive = true\n";
  run({QEL_BINARY, "endpoint", "create", id});
  run({QEL_BINARY, "endpoint", "start", id});
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (slurp(src / "bind.log").find("BOUND:") == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(home / "vunery" / id / ".idle");
  return true;
}

void BM_QelSendIntoHostedShell(benchmark::State& state) {
  TempHome home;
  platform::ignore_sigpipe();
  const std::string endpoint = "bench";
  if (!host_shell(home.dir, endpoint)) return state.SkipWithError("the hosted shell did not bind");

  auto brain = daemon::Brain::cold_start_pump(daemon::broker_socket_name(), platform::clock::now_ms(),
                                              std::chrono::seconds(10), true);
  if (!brain) return state.SkipWithError(brain.error().text.c_str());
  auto list = daemon::list_sessions(*brain);
  if (!list) return state.SkipWithError(list.error().text.c_str());
  std::optional<std::uint64_t> session;
  for (const auto& s : list->sessions)
    if (s.endpoint == endpoint) session = s.session_id;
  if (!session) return state.SkipWithError("no hosted session");
  if (!daemon::watch_from(*brain, *session, 0, std::string("bench"))) return state.SkipWithError("watch failed");

  std::string output;
  auto read_until = [&](const std::string& needle, Clock::time_point deadline) {
    while (output.find(needle) == std::string::npos) {
      auto f = brain->read_frame(deadline);
      if (!f) return false;
      if (f->kind != "output") continue;
      auto ev = wire::read_msg<wire::msg::OutputEvent>(f->payload);
      if (!ev) continue;
      if (auto d = ev->data_b64.decode()) output += *d;
    }
    return true;
  };
  read_until("$ ", Clock::now() + std::chrono::seconds(5));

  std::vector<double> ms, cmd_ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string token = "tok" + std::to_string(++n) + "x";
    output.clear();
    auto t0 = Clock::now();
    run({QEL_BINARY, "send", endpoint, "--from", "bench"}, false, token + "\n");
    cmd_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!read_until(token + "</EVENT>", t0 + std::chrono::seconds(10))) {
      state.SkipWithError("the text did not appear on the terminal");
      break;
    }
    auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(dt);
    state.SetIterationTime(dt / 1000.0);
    // Let the shell answer the line before the next message.
    read_until("$ ", Clock::now() + std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  set_percentiles(state, ms);
  // How much of it is the command itself, up to its exit.
  if (!cmd_ms.empty()) {
    std::sort(cmd_ms.begin(), cmd_ms.end());
    state.counters["cmd_p50_ms"] = cmd_ms[cmd_ms.size() / 2];
  }
}

void BM_TmuxSendKeysCapturePane(benchmark::State& state) {
  TempHome home;
  const std::string sock = (home.dir / "tmux.sock").string();
  run({"tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200", "-y", "24", "/bin/sh"});
  auto capture = [&] { return run({"tmux", "-S", sock, "capture-pane", "-p", "-t", "b"}, true); };
  auto ready = Clock::now() + std::chrono::seconds(5);
  while (capture().find("$") == std::string::npos && Clock::now() < ready)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The same shape of text as the EVENT that qel types.
    std::string token = "tok" + std::to_string(++n) + "x";
    std::string text = "<EVENT type=\"msg\" from=\"bench\">" + token + "</EVENT>";
    auto t0 = Clock::now();
    run({"tmux", "-S", sock, "send-keys", "-t", "b", "-l", text});
    run({"tmux", "-S", sock, "send-keys", "-t", "b", "Enter"});
    bool seen = false;
    while (Clock::now() - t0 < std::chrono::seconds(10))
      if (capture().find(token + "</EVENT>") != std::string::npos) {
        seen = true;
        break;
      }
    if (!seen) {
      state.SkipWithError("the text did not appear in the pane");
      break;
    }
    auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(dt);
    state.SetIterationTime(dt / 1000.0);
    run({"tmux", "-S", sock, "send-keys", "-t", "b", "clear", "Enter"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  set_percentiles(state, ms);
  run({"tmux", "-S", sock, "kill-server"});
}

}  // namespace

BENCHMARK(BM_QelSendIntoHostedShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TmuxSendKeysCapturePane)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();

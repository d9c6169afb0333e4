// Round trip of one delivered message into a shell running in a PTY: from the
// endpoint-input request until the typed text's echo comes back as session output,
// through a real broker, its socket, the inject worker and a translation binary. The
// same typing through tmux (send-keys, then capture-pane polled until the text shows)
// runs beside it for comparison. Each iteration is one message; the counters give the
// median and 90th percentile in milliseconds. Run by hand:
//   build/inject_bench --benchmark_counters_tabular=true
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/brain_client.hpp"
#include "daemon/broker.hpp"
#include "daemon/input_requests.hpp"
#include "daemon/op_ledger.hpp"
#include "daemon/sessions.hpp"
#include "platform/local_socket.hpp"
#include "store/info_json.hpp"
#include "store/perch.hpp"
#include "wire/codec_util.hpp"
#include "wire/msg_session.hpp"

extern char** environ;

namespace {

using namespace qel;
using namespace qel::daemon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Types the event text, then enter, then commits.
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

class TempHome {
 public:
  TempHome() {
    char t[] = "/tmp/qel-inject-bench-XXXXXX";
    if (!::mkdtemp(t)) std::abort();
    dir = t;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("QEL_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

void BM_EndpointInputEcho(benchmark::State& state) {
  TempHome home;
  platform::ignore_sigpipe();
  const std::string pipe = "qel-daemon-broker-bench-" + std::to_string(::getpid()) + ".sock";
  auto made = Broker::make(pipe);
  if (!made) return state.SkipWithError(made.error().text.c_str());
  auto broker = *made;
  if (!broker::install_op_ledger(*broker, home.dir / "home" / "daemon-effects.log"))
    return state.SkipWithError("no op ledger");
  broker::register_session_handlers(*broker);
  broker::register_input_handlers(*broker);
  std::thread accept([broker] { (void)broker->accept_loop(broker); });

  const std::string endpoint = "bench-shell";
  auto perch = store::perch::endpoint_dir(endpoint);
  fs::create_directories(perch);
  (void)store::info_json::write(perch, store::InfoJson::make(endpoint, "2026-01-01T00:00:00Z", 1, "", "live_agent"));
  std::ofstream(store::perch::idle_marker_path(endpoint)) << "";
  auto script = home.dir / "translator.sh";
  std::ofstream(script) << kTranslator;

  auto client = Brain::cold_start_pump(pipe, 0, std::chrono::seconds(10), true);
  if (!client) {
    broker->shutdown();
    accept.join();
    return state.SkipWithError(client.error().text.c_str());
  }
  wire::msg::SpawnReq req;
  req.program = "/bin/sh";
  req.rows = 24;
  req.cols = 200;
  req.endpoint = endpoint;
  req.translation_binary = std::vector<std::string>{"/bin/sh", script.string()};
  (void)client->send_request("spawn", wire::write_msg(req));

  std::string output;
  auto read_until = [&](const std::string& needle, Clock::time_point deadline) {
    for (;;) {
      if (output.find(needle) != std::string::npos) return true;
      auto f = client->read_frame(deadline);
      if (!f) return false;
      if (f->kind != "output") continue;
      auto ev = wire::read_msg<wire::msg::OutputEvent>(f->payload);
      if (!ev) continue;
      if (auto d = ev->data_b64.decode()) output += *d;
    }
  };
  // Wait for the prompt before measuring.
  read_until("$ ", Clock::now() + std::chrono::seconds(5));

  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string token = "tok" + std::to_string(++n) + "x";
    output.clear();
    auto t0 = Clock::now();
    (void)client->send_request("endpoint-input",
                               wire::write_msg(wire::msg::EndpointInputReq{endpoint, wire::B64::of("echo " + token), false}));
    if (!read_until(token, t0 + std::chrono::seconds(10))) {
      state.SkipWithError("echo did not appear");
      break;
    }
    auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(dt);
    state.SetIterationTime(dt / 1000.0);
    // Let the shell finish the line before the next message.
    read_until(token + "\r\n", Clock::now() + std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  set_percentiles(state, ms);

  {
    auto& comp = broker::sessions(*broker);
    std::lock_guard g(comp.table->mu);
    for (auto& [id, row] : comp.table->rows) term::pty::kill_child(*row.pty);
  }
  { auto gone = std::move(*client); }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  broker->shutdown();
  accept.join();
}

// Runs a program to its end and returns what it wrote to standard output. Without
// `capture` its output goes to /dev/null (a daemon it starts must not hold our pipe).
std::string run(const std::vector<std::string>& argv, bool capture = false) {
  int p[2];
  if (::pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture)
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addclose(&fa, p[1]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t k; (k = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(k));
  ::close(p[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

void BM_TmuxSendKeysEcho(benchmark::State& state) {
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
    std::string token = "tok" + std::to_string(++n) + "x";
    auto t0 = Clock::now();
    run({"tmux", "-S", sock, "send-keys", "-t", "b", "echo " + token, "Enter"});
    bool seen = false;
    while (Clock::now() - t0 < std::chrono::seconds(10))
      if (capture().find(token) != std::string::npos) {
        seen = true;
        break;
      }
    if (!seen) {
      state.SkipWithError("echo did not appear");
      break;
    }
    auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(dt);
    state.SetIterationTime(dt / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  set_percentiles(state, ms);
  run({"tmux", "-S", sock, "kill-server"});
}

}  // namespace

BENCHMARK(BM_EndpointInputEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_TmuxSendKeysEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

BENCHMARK_MAIN();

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

#include "bench_util.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/local_socket.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::set_percentiles;

using e2e::run;
using e2e::slurp;

// Whatever still carries the state home (the daemon, the hosted shell) goes with it.
class TempHome {
 public:
  TempHome() { t.export_env(t.env(), {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"}); }
  ~TempHome() {
    run({QEL_BINARY, "node", "stop", "--force"});
    t.sweep(1);
  }
  e2e::TempHome t{"qel-send-bench"};
};

// A harness endpoint whose session binds itself and then runs an interactive sh.
bool host_shell(const e2e::TempHome& t, const std::string& id) {
  auto src = e2e::harness_adapter(t, "sh", "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/sh -i\n", true);
  run({QEL_BINARY, "endpoint", "create", id});
  run({QEL_BINARY, "endpoint", "start", id});
  if (!e2e::eventually([&] { return slurp(src / "bind.log").find("BOUND:") != std::string::npos; },
                       std::chrono::seconds(20), std::chrono::milliseconds(20)))
    return false;
  std::ofstream(t.home / "vunery" / id / ".idle");
  return true;
}

void BM_QelSendIntoHostedShell(benchmark::State& state) {
  TempHome home;
  platform::ignore_sigpipe();
  const std::string endpoint = "bench";
  if (!host_shell(home.t, endpoint)) return state.SkipWithError("the hosted shell did not bind");

  e2e::TerminalWatch term(endpoint, "bench");
  if (!term.error().empty()) return state.SkipWithError(term.error().c_str());
  auto read_until = [&](const std::string& needle, Clock::time_point deadline) {
    return term.seen(needle, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  read_until("$ ", Clock::now() + std::chrono::seconds(5));

  std::vector<double> ms, cmd_ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string token = "tok" + std::to_string(++n) + "x";
    term.clear();
    auto t0 = Clock::now();
    run({QEL_BINARY, "send", endpoint, "--from", "bench"}, false, token + "\n");
    cmd_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!read_until(token + "</EVENT>", t0 + std::chrono::seconds(10))) {
      state.SkipWithError("the text did not appear on the terminal");
      break;
    }
    bench::lap(state, ms, t0);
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
  bench::TmuxPane pane(home.t.root / "tmux.sock");

  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The same shape of text as the EVENT that qel types.
    std::string token = "tok" + std::to_string(++n) + "x";
    std::string text = "<EVENT type=\"msg\" from=\"bench\">" + token + "</EVENT>";
    auto t0 = Clock::now();
    pane.keys({"-l", text});
    pane.keys({"Enter"});
    if (!pane.shows(token + "</EVENT>", t0, std::chrono::seconds(10))) {
      state.SkipWithError("the text did not appear in the pane");
      break;
    }
    bench::lap(state, ms, t0);
    pane.keys({"clear", "Enter"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  set_percentiles(state, ms);
}

}  // namespace

BENCHMARK(BM_QelSendIntoHostedShell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TmuxSendKeysCapturePane)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();

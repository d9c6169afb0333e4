// Round trip of one delivered message into a shell running in a PTY: from the
// endpoint-input request until the typed text's echo comes back as session output,
// through a real broker, its socket, the inject worker and a translation binary. The
// same typing through tmux (send-keys, then capture-pane polled until the text shows)
// runs beside it for comparison. Each iteration is one message; the counters give the
// median and 90th percentile in milliseconds. Run by hand:
//   build/inject_bench --benchmark_counters_tabular=true
#include <fcntl.h>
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

#include "client/brain_client.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/broker/input_requests.hpp"
#include "daemon/broker/op_ledger.hpp"
#include "daemon/sessions/register_session_handlers.hpp"
#include "daemon/sessions/sessions.hpp"
#include "bench_util.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/local_socket.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace {

using namespace qel;
using namespace qel::daemon;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::set_percentiles;


// An in-process broker on a temporary state home: the variables name it in this process.
struct TempHome {
  TempHome() { t.export_env({{"QEL_HOME", t.home.string()}, {"XDG_RUNTIME_DIR", t.run.string()}}); }
  e2e::TempHome t{"qel-inject-bench"};
};

void BM_EndpointInputEcho(benchmark::State& state) {
  TempHome home;
  platform::ignore_sigpipe();
  const std::string pipe = "qel-daemon-broker-bench-" + std::to_string(::getpid()) + ".sock";
  auto made = Broker::make(pipe);
  if (!made) return state.SkipWithError(made.error().text.c_str());
  auto broker = *made;
  if (!broker::install_op_ledger(*broker, home.t.home / "daemon-effects.log"))
    return state.SkipWithError("no op ledger");
  sessionhost::register_session_handlers(*broker);
  broker::register_input_handlers(*broker);
  std::thread accept([broker] { (void)broker->accept_loop(broker); });

  const std::string endpoint = "bench-shell";
  auto perch = store::perch::endpoint_dir(endpoint);
  fs::create_directories(perch);
  (void)store::info_json::write(perch, store::InfoJson::make(endpoint, "2026-01-01T00:00:00Z", 1, "", "live_agent"));
  std::ofstream(store::perch::idle_marker_path(endpoint)) << "";
  auto script = home.t.root / "translator.sh";
  std::ofstream(script) << e2e::kTranslator;

  auto connected = client::BrokerClient::cold_start_pump(pipe, 0, std::chrono::seconds(10), true);
  if (!connected) {
    broker->shutdown();
    accept.join();
    return state.SkipWithError(connected.error().text.c_str());
  }
  std::optional<e2e::TerminalWatch> watch(std::in_place, std::move(*connected));
  auto* client = &watch->brain();
  wire::msg::SpawnReq req;
  req.program = "/bin/sh";
  req.rows = 24;
  req.cols = 200;
  req.endpoint = endpoint;
  req.translation_binary = std::vector<std::string>{"/bin/sh", script.string()};
  (void)client->send_request("spawn", wire::write_msg(req));

  auto read_until = [&](const std::string& needle, Clock::time_point deadline) {
    return watch->seen(needle, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  // Wait for the prompt before measuring.
  read_until("$ ", Clock::now() + std::chrono::seconds(5));

  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string token = "tok" + std::to_string(++n) + "x";
    watch->clear();
    auto t0 = Clock::now();
    (void)client->send_request("endpoint-input",
                               wire::write_msg(wire::msg::EndpointInputReq{endpoint, wire::B64::of("echo " + token), false}));
    if (!read_until(token, t0 + std::chrono::seconds(10))) {
      state.SkipWithError("echo did not appear");
      break;
    }
    bench::lap(state, ms, t0);
    // Let the shell finish the line before the next message.
    read_until(token + "\r\n", Clock::now() + std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  set_percentiles(state, ms);

  {
    auto& comp = sessionhost::sessions(*broker);
    std::lock_guard g(comp.table->mu);
    for (auto& [id, row] : comp.table->rows) term::pty::kill_child(*row.pty);
  }
  watch.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  broker->shutdown();
  accept.join();
}

void BM_TmuxSendKeysEcho(benchmark::State& state) {
  TempHome home;
  bench::TmuxPane pane(home.t.root / "tmux.sock");

  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string token = "tok" + std::to_string(++n) + "x";
    auto t0 = Clock::now();
    pane.keys({"echo " + token, "Enter"});
    if (!pane.shows(token, t0, std::chrono::seconds(10))) {
      state.SkipWithError("echo did not appear");
      break;
    }
    bench::lap(state, ms, t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  set_percentiles(state, ms);
}

}  // namespace

BENCHMARK(BM_EndpointInputEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_TmuxSendKeysEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

BENCHMARK_MAIN();

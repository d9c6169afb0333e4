// One message from `qel send` into a shell hosted on node B until the text shows on its
// terminal: sent from a process on node A (dial, mesh stream, B's brain, the broker's
// inject) beside the same send made on B itself, in one run on two real daemons of one
// machine. The counters give the median and 90th percentile in milliseconds; compare
// the two medians. Beside it, the same pair for a message B spools (an endpoint that is
// not up), each lap the whole command until it exits acknowledged. BM_TakingTurns sends
// from A and on B in turns and gives, for each, the median until the text shows (the
// command still running) and until the command has exited, and the ratios.
// BM_SizesTakingTurns does the same for spooled messages of 64 KiB, 256 KiB and 1 MiB,
// giving each size's median and longest from A and on B. Run by hand:
//   build/cross_node_send_bench --benchmark_counters_tabular=true
// With QEL_BENCH_QEL=<path to another qel> the daemons and commands are that build's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/process.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
using bench::qel_bin;

// B is the home of this process (so that its commands and the terminal watch reach B);
// A lives beside it, sharing B's runtime directory. B is labelled as A's snapshot names
// it, so B's own registry rows, which replace the snapshot's, keep the name "nodeB";
// the snapshot is written before A's brain starts, which would otherwise write its
// registry back over it.
struct Mesh {
  e2e::TempHome t{"qel-xsend-bench"};
  e2e::MeshNode a{"a", "nodeA"}, b{"b", "nodeB"};
  std::string error;

  Mesh() {
    e2e::prepare_home(b, t.home, t.run, e2e::MeshPair::cross_options());
    e2e::prepare_home(a, t.root / "a", t.run, e2e::MeshPair::cross_options());
    a.program = b.program = qel_bin();
    e2e::know_endpoints(a, b, {"bench", "shelf"}, "nodeB");
    t.export_env(b.env(), {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
    if (!a.start(&error) || !b.start(&error)) return;
    if (!host_shell("bench")) error = "the hosted shell did not bind";
    e2e::run({qel_bin(), "endpoint", "create", "shelf"});
  }
  ~Mesh() {
    a.stop();
    b.stop();
    t.sweep(1);
  }

  // A harness endpoint whose session binds itself and then runs an interactive sh.
  bool host_shell(const std::string& id) {
    auto src = e2e::harness_adapter(t, "sh", "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/sh -i\n", true);
    e2e::run({qel_bin(), "endpoint", "create", id});
    e2e::run({qel_bin(), "endpoint", "start", id});
    if (!e2e::eventually([&] { return e2e::slurp(src / "bind.log").find("BOUND:") != std::string::npos; },
                         std::chrono::seconds(20), std::chrono::milliseconds(20)))
      return false;
    std::ofstream(t.home / "vunery" / id / ".idle");
    return true;
  }
};

// What `sh -i` prompts with: "# " for the superuser.
std::string prompt() { return ::geteuid() == 0 ? "# " : "$ "; }

// One pair of daemons for both cases, made in main.
Mesh* the_mesh = nullptr;
Mesh& mesh() { return *the_mesh; }

// `send` sends one token; the lap ends when B's terminal shows it.
void measure(benchmark::State& state, const std::function<void(const std::string&)>& send) {
  auto& m = mesh();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  e2e::TerminalWatch term("bench", "bench");
  if (!term.error().empty()) return state.SkipWithError(term.error().c_str());
  term.seen(prompt(), std::chrono::seconds(5));
  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string token = "tok" + std::to_string(++n) + "x";
    term.clear();
    auto t0 = Clock::now();
    send(token);
    if (!term.seen(token + "</EVENT>", std::chrono::seconds(10))) {
      std::fprintf(stderr, "--- B's terminal\n%s\n--- B's log\n%s", term.output().c_str(), m.b.log().c_str());
      state.SkipWithError("the text did not appear on the terminal");
      break;
    }
    bench::lap(state, ms, t0);
    term.seen(prompt(), std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bench::set_percentiles(state, ms);
}

void BM_SendOnTheShellsNode(benchmark::State& state) {
  measure(state, [](const std::string& token) { e2e::run({qel_bin(), "send", "bench", "--from", "bench"}, false, token + "\n"); });
}

void BM_SendFromAnotherNode(benchmark::State& state) {
  measure(state, [](const std::string& token) {
    auto o = e2e::qel_options({"send", "bench@nodeB", "--from", "bench"}, mesh().a.env(), e2e::session_vars());
    o.program = qel_bin();
    auto r = e2e::run_child(o, {token + "\n", false, true}, std::chrono::seconds(20));
    if (r.code != 0) std::fprintf(stderr, "--- A's send (exit %d)\n%s%s\n", r.code, r.err.c_str(), r.trouble.c_str());
  });
}

// The whole `qel send` process to an endpoint that exists but is not up, so that B
// spools the message; the lap ends when the command has exited with its answer.
void spooled(benchmark::State& state, const std::string& target, const std::map<std::string, std::string>& env) {
  auto& m = mesh();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  std::vector<double> ms;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto o = e2e::qel_options({"send", target}, env, e2e::session_vars());
    o.program = qel_bin();
    auto t0 = Clock::now();
    auto r = e2e::run_child(o, {"tok" + std::to_string(++n) + "\n", false, false}, std::chrono::seconds(20));
    if (r.code != 0) {
      state.SkipWithError("the send was not acknowledged");
      break;
    }
    bench::lap(state, ms, t0);
  }
  bench::set_percentiles(state, ms);
}

// One `qel send` started with `token` on its standard input, not waited for.
struct Started {
  std::optional<platform::ChildProcess> child;
  Clock::time_point t0;
};
Started start_send(platform::SpawnOptions o, const std::string& token) {
  Started s;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return s;
  platform::Fd rd(p[0]), wr(p[1]);
  o.program = qel_bin();
  o.stdin_fd = rd.get();
  o.null_stdio = true;
  s.t0 = Clock::now();
  auto c = platform::spawn(o);
  if (!c) return s;
  s.child.emplace(std::move(*c));
  rd.reset();
  std::string line = token + "\n";
  (void)!::write(wr.get(), line.data(), line.size());
  return s;
}

// Both sends into the shell in turns, the order swapped every other round. Each send
// gives two figures: until its text shows on B's terminal (watched while the command
// still runs) and until the command has exited.
void BM_TakingTurns(benchmark::State& state) {
  auto& m = mesh();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  e2e::TerminalWatch term("bench", "bench");
  if (!term.error().empty()) return state.SkipWithError(term.error().c_str());
  term.seen(prompt(), std::chrono::seconds(5));
  auto on_b = [] { return e2e::qel_options({"send", "bench", "--from", "bench"}); };
  auto from_a = [] {
    return e2e::qel_options({"send", "bench@nodeB", "--from", "bench"}, mesh().a.env(), e2e::session_vars());
  };
  struct Figures {
    std::vector<double> shown, done;
  } local, remote;
  std::uint64_t n = 0;
  auto ms_since = [](Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  auto one = [&](const std::function<platform::SpawnOptions()>& how, Figures& out) {
    std::string token = "turn" + std::to_string(++n) + "x";
    term.clear();
    auto s = start_send(how(), token);
    if (!s.child) return false;
    bool shown = term.seen(token + "</EVENT>", std::chrono::seconds(10));
    if (shown) out.shown.push_back(ms_since(s.t0));
    auto st = s.child->wait();
    if (!shown || !st || st->code != 0) return false;
    out.done.push_back(ms_since(s.t0));
    // The shell's next prompt, so that the next text lands on a quiet terminal.
    term.seen(prompt(), std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = (n / 2) % 2 ? one(on_b, local) && one(from_a, remote) : one(from_a, remote) && one(on_b, local);
    if (!ok) {
      state.SkipWithError("a send failed or its text did not appear on the terminal");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto ratio = [&](const std::vector<double>& a, const std::vector<double>& b) {
    return med(b) > 0 ? med(a) / med(b) : 0.0;
  };
  state.counters["from_a_shown_ms"] = med(remote.shown);
  state.counters["on_b_shown_ms"] = med(local.shown);
  state.counters["shown_ratio"] = ratio(remote.shown, local.shown);
  state.counters["from_a_done_ms"] = med(remote.done);
  state.counters["on_b_done_ms"] = med(local.done);
  state.counters["done_ratio"] = ratio(remote.done, local.done);
}

// Spooled sends of 64 KiB, 256 KiB and 1 MiB, from A and on B in turns (the order swapped
// every other round), each lap the whole command until it exits acknowledged: the median
// and the longest of each size and road.
void BM_SizesTakingTurns(benchmark::State& state) {
  auto& m = mesh();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const std::pair<const char*, std::size_t> sizes[] = {{"64k", 64u << 10}, {"256k", 256u << 10}, {"1m", 1u << 20}};
  std::map<std::string, std::vector<double>> laps;
  std::uint64_t n = 0;
  auto one = [&](const std::string& target, const std::map<std::string, std::string>& env, std::size_t bytes,
                 std::vector<double>& out) {
    auto o = e2e::qel_options({"send", target}, env, e2e::session_vars());
    o.program = qel_bin();
    std::string body = "size" + std::to_string(++n) + "x";
    body.resize(bytes, 'b');
    auto t0 = Clock::now();
    auto r = e2e::run_child(o, {body, false, true}, std::chrono::seconds(60));
    if (r.code != 0) {
      std::fprintf(stderr, "--- send to %s (exit %d)\n%s\n", target.c_str(), r.code, r.err.c_str());
      return false;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& [name, bytes] : sizes) {
      auto& remote = laps[std::string("from_a_") + name];
      auto& local = laps[std::string("on_b_") + name];
      bool ok = (n / 6) % 2 ? one("shelf", m.b.env(), bytes, local) && one("shelf@nodeB", m.a.env(), bytes, remote)
                            : one("shelf@nodeB", m.a.env(), bytes, remote) && one("shelf", m.b.env(), bytes, local);
      if (!ok) return state.SkipWithError("a send was not acknowledged");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  for (auto& [name, v] : laps) {
    std::sort(v.begin(), v.end());
    if (v.empty()) continue;
    state.counters[name + "_p50"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
  }
}

void BM_SpooledOnTheNode(benchmark::State& state) { spooled(state, "shelf", mesh().b.env()); }
void BM_SpooledFromAnotherNode(benchmark::State& state) { spooled(state, "shelf@nodeB", mesh().a.env()); }

}  // namespace

BENCHMARK(BM_SpooledOnTheNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SpooledFromAnotherNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SendOnTheShellsNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SendFromAnotherNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_TakingTurns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SizesTakingTurns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  {
    Mesh m;
    the_mesh = &m;
    benchmark::RunSpecifiedBenchmarks();
    the_mesh = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}

// A 50 MB served file fetched with curl across the mesh, through node B's docs
// listener from node A, beside curl of the same file from a local
// `python3 -m http.server`, in one run on two real daemons of one machine. Each lap is
// one whole curl until it exits; the counters give the median in milliseconds and the
// throughput. Beside it, B's whole `qel send` to an endpoint of A's that is not up (A
// spools it), with no download of A's file running and with 8 curls taking it at
// 128 KiB/s each: the median and the slowest, and how many were not SENT(WAN). Run by
// hand:
//   build/web_proxy_bench --benchmark_counters_tabular=true
// With QEL_BENCH_QEL=<path to another qel> the daemons and commands are that build's.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_util.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "store/trust/roster.hpp"

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 50u << 20;

std::uint16_t docs_port(const e2e::MeshNode& n) {
  auto p = client::servehost::query_docs_port("qel-daemon-seed-" + client::socket_hash_of(n.home) + ".sock");
  return p ? *p : 0;
}

struct Mesh {
  e2e::TempHome t{"qel-web-bench"};
  e2e::MeshNode a{"a", "nodeA"}, b{"b", "nodeB"};
  std::optional<platform::ChildProcess> python;
  std::uint16_t b_port = 0, py_port = 0;
  std::string error;
  test::EnvGuard env{{"XDG_RUNTIME_DIR", "QEL_HOME"}};

  Mesh() {
    // This process reaches both daemons' pipes through the shared runtime directory.
    env.set("XDG_RUNTIME_DIR", t.run.string());
    env.set("QEL_HOME", t.home.string());
    e2e::prepare_home(a, t.root / "a", t.run, e2e::MeshPair::cross_options());
    e2e::prepare_home(b, t.root / "b", t.run, e2e::MeshPair::cross_options());
    a.program = b.program = bench::qel_bin();
    for (auto* n : {&a, &b}) std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled", "docs_port": 0})";
    for (auto [on, of] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      store::RosterStore r;
      r.members.push_back(store::RosterEntry{of->id, "ops", of->label});
      (void)store::roster::save_at(on->home / "identity" / "roster.json", r);
    }
    fs::create_directories(t.root / "files");
    {
      std::mt19937 gen(1);
      std::string block(1 << 20, '\0');
      for (auto& c : block) c = static_cast<char>(gen());
      std::ofstream out(t.root / "files" / "big.bin", std::ios::binary);
      for (std::size_t i = 0; i < kSize / block.size(); ++i) out << block;
    }
    e2e::know_endpoints(b, a, {"shelf"}, "nodeA");
    (void)e2e::harness_adapter(t.root, a.home, "sh", "exec /bin/sh -i\n", false);
    if (!a.start(&error) || !b.start(&error)) return;
    auto o = a.command({"serve", "add", (t.root / "files" / "big.bin").string()});
    if (e2e::run_child(o, {std::nullopt, true, true}, std::chrono::seconds(60)).code != 0) {
      error = "serve add failed";
      return;
    }
    if (auto made = e2e::run_child(a.command({"endpoint", "create", "shelf"}), {std::nullopt, true, true},
                                   std::chrono::seconds(60));
        made.code != 0) {
      error = "endpoint create failed: " + made.out + made.err;
      return;
    }
    b_port = docs_port(b);
    py_port = static_cast<std::uint16_t>(20000 + (::getpid() % 20000));
    platform::SpawnOptions py;
    py.program = "python3";
    py.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(py_port), "--directory",
               (t.root / "files").string()};
    py.null_stdio = true;
    py.new_process_group = true;
    auto c = platform::spawn(py);
    if (!c) {
      error = c.error().text;
      return;
    }
    python.emplace(std::move(*c));
    if (!e2e::eventually([&] { return curl(url_py()) == 0; }, std::chrono::seconds(20))) error = "python did not serve";
  }
  ~Mesh() {
    e2e::kill_and_reap(python);
    a.stop();
    b.stop();
    t.sweep(1);
  }
  std::string url_proxy() const { return "http://127.0.0.1:" + std::to_string(b_port) + "/nodea/f/big.bin"; }
  std::string url_py() const { return "http://127.0.0.1:" + std::to_string(py_port) + "/big.bin"; }
  static int curl(const std::string& url) {
    platform::SpawnOptions o;
    o.program = "curl";
    o.args = {"-sf", "-o", "/dev/null", url};
    return e2e::run_child(o, {std::nullopt, false, false}, std::chrono::seconds(120)).code;
  }
};

Mesh* the_mesh = nullptr;

void fetch(benchmark::State& state, bool proxied) {
  auto& m = *the_mesh;
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  const std::string url = proxied ? m.url_proxy() : m.url_py();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (Mesh::curl(url) != 0) {
      state.SkipWithError(("curl failed: " + url).c_str());
      break;
    }
    bench::lap(state, ms, t0);
  }
  bench::set_percentiles(state, ms);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

// B's whole `qel send shelf@nodeA` until it exits, while `downloads` curls of A's file
// through B's listener take 128 KiB/s each.
void BM_SendToTheOwner(benchmark::State& state) {
  auto& m = *the_mesh;
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  std::vector<std::optional<platform::ChildProcess>> curls;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    platform::SpawnOptions o;
    o.program = "curl";
    o.args = {"-sf", "--limit-rate", "128k", "-o", "/dev/null", m.url_proxy()};
    o.null_stdio = true;
    o.new_process_group = true;
    auto c = platform::spawn(o);
    if (c) curls.emplace_back(std::move(*c));
  }
  // Each download under way before the first send.
  if (!curls.empty()) std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> ms;
  std::uint64_t n = 0, not_sent = 0;
  for (auto _ : state) {
    auto o = m.b.command({"send", "shelf@nodeA"});
    auto t0 = Clock::now();
    auto r = e2e::run_child(o, {"tok" + std::to_string(++n) + "\n", true, true}, std::chrono::seconds(60));
    bench::lap(state, ms, t0);
    if (r.code != 0 || (r.out + r.err).find("SENT(WAN):") == std::string::npos) ++not_sent;
  }
  for (auto& c : curls) e2e::kill_and_reap(c);
  bench::set_percentiles(state, ms);
  if (!ms.empty()) state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
  state.counters["not_sent"] = static_cast<double>(not_sent);
}

void BM_CurlLocalPythonServer(benchmark::State& state) { fetch(state, false); }
void BM_CurlThroughTheDocsProxy(benchmark::State& state) { fetch(state, true); }

}  // namespace

BENCHMARK(BM_CurlLocalPythonServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlThroughTheDocsProxy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SendToTheOwner)->ArgName("downloads")->Arg(0)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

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

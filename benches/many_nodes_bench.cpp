// How one subnet of many nodes behaves: N network namespaces on one bridge, one daemon
// in each (its own state home and runtime directory), one subnet formed by the code
// (one join at a time), one endpoint per node: a real session of the stand-in harness
// (tests/e2e/fixtures/standin) made by `qel endpoint create` and `qel endpoint start`.
// It prints:
// - from the last join until every node counts N nodes and N endpoints in lab
//   (`qel --json subnet status lab`: roster and registry), with the slowest node and
//   the first joiner's own time beside it;
// - an endpoint made on one node after that, until every other node counts it, and
//   from its start until every other node counts it active;
// - from the kill command until every other node's row of the killed node says offline
//   (`subnet status lab --nodes`), and from the restart command until every row says
//   online again and the node itself holds all its peers;
// - `qel send` between random pairs, each to the other node's session: p50, p99 of the
//   whole command, and how many tokens are missing from or doubled in what the receiving
//   session took (its MSG_IN rows, written once the message went to its output);
// - a leave (from `subnet leave` until every other node's row of it says offline) and a
//   revoke (from `subnet revoke` on the first node until every other node counts one
//   node fewer, and until no node holds a connection with the revoked one);
// - forced revokes (`--forced K`, three unless given), each of another node, which then
//   pairs again: from the command until every member holds the new epoch, and from the
//   join until a send from every member reaches the node (`--only-forced`: only these
//   after the settling);
// - with `--plain-after`, a plain revoke 1 s after a forced one, each of another node:
//   60 s later, how many members judge the plain removal by an older seed epoch than
//   the one it was made under, hold no removal of it, or still hold the old epoch; with
//   `--join-tries` too, the plainly revoked node tries to join at another member every
//   second over that minute: how many tries were admitted, how many members took a
//   readmission of it;
// - per node when idle, over a minute: CPU of the daemon's processes, datagrams and
//   bytes its link sent per second, anonymous memory, live peer connections, open
//   descriptors and sockets, UDP sockets in its namespace; the load average beside.
// With `--loss P` every node drops P percent of the datagrams it receives (nftables);
// with `--delay MS+JITTER` whatever a node sends reaches any other MS ± JITTER ms later
// (kernels without netem: each node's link goes through a vde_switch hub and a
// wirefilter that delays the way out). Both are set before the daemons start.
// Everything it makes (namespaces, homes, daemons, sessions, switches) is removed at its
// end, also on Ctrl+C or SIGTERM. Run by hand, as root:
// The registry pump ticks every 5 s unless `--pump MS` says otherwise (the daemon's
// default is 30 s), so that a run does not wait on the period alone.
//   build/many_nodes_bench [nodes] [sends] [--idle SECONDS] [--loss P] [--delay MS[+JITTER]] [--pump MS]
//                          [--forced K] [--only-forced] [--plain-after] [--join-tries]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "platform/clock.hpp"
#include "proto/totp.hpp"
#include "store/iolog/iolog.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what);

constexpr std::uint8_t kLabFill = 0x5a;

// The cleanup a signal runs: this process becomes a shell that kills whatever runs in
// the bench's namespaces and deletes them and the homes (execve is safe in a handler).
char g_cleanup_script[512];
void on_signal(int) {
  char sh[] = "/bin/sh";
  char* argv[] = {sh, g_cleanup_script, nullptr};
  char* envp[] = {nullptr};
  ::execve(sh, argv, envp);
  ::_exit(130);
}

struct Node {
  int index = 0;
  std::string netns, veth, port, id;
  fs::path home, run;
  std::string endpoint() const { return "e" + std::to_string(index); }
  std::string broker() const { return "qel-daemon-broker-" + qel::client::socket_hash_of(home) + ".sock"; }
};

qel::e2e::Ran in_ns(const std::string& netns, std::vector<std::string> cmd) {
  qel::platform::SpawnOptions o;
  o.program = "ip";
  o.args = {"netns", "exec", netns};
  o.args.insert(o.args.end(), cmd.begin(), cmd.end());
  return qel::e2e::run_child(o, {std::nullopt, true, true}, std::chrono::seconds(20));
}

qel::e2e::Ran qel_run(const Node& m, std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
  std::map<std::string, std::string> env{{"QEL_HOME", m.home.string()},
                                         {"XDG_RUNTIME_DIR", m.run.string()},
                                         {"QEL_NTP_SERVER", "off"},
                                         {"NO_COLOR", "1"},
                                         {"COMPUTERNAME", "bench-n" + std::to_string(m.index)},
                                         {"QEL_TEST_NO_LAN_DISCOVERY", "0"},
                                         // The stand-in's sessions run `qel` by name.
                                         {"PATH", qel::e2e::path_with_qel_first()}};
  // QEL_BENCH_QEL names a copy of qel to run instead of the build's: a build beside a
  // long run relinks the build's under it.
  static const std::string copy = qel::test::env_value("QEL_BENCH_QEL").value_or("");
  if (!copy.empty()) env["PATH"] = fs::path(copy).parent_path().string() + ":" + env["PATH"];
  auto o = qel::e2e::qel_options(std::move(args), env, qel::e2e::session_vars());
  if (!copy.empty()) o.program = copy;
  o.args.insert(o.args.begin(), {"netns", "exec", m.netns, o.program});
  o.program = "ip";
  return qel::e2e::run_child(o, qel::e2e::Streams{std::move(in), true, true}, 180s);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Runs `job(0..n-1)` on a few threads: at 50 or 100 nodes one command after another
// makes a sweep take longer than what it measures.
void in_parallel(std::size_t n, const std::function<void(std::size_t)>& job, std::size_t width = 8) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(width, n); ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;) job(i);
    });
  for (auto& t : threads) t.join();
}

struct Seen {
  long nodes = -1, endpoints = -1, live = -1;
  std::vector<std::string> connected;
  std::map<std::string, bool> online;  // node id -> its row says online (with --nodes)
  std::map<std::string, long> active;  // node id -> its endpoints counted active (with --nodes)
  bool holds(const std::string& id) const {
    return std::find(connected.begin(), connected.end(), id) != connected.end();
  }
};

Seen seen(const Node& m, bool rows = false) {
  Seen s;
  std::vector<std::string> args{"--json", "subnet", "status", "lab"};
  if (rows) args.push_back("--nodes");
  auto r = qel_run(m, args);
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object()) return s;
  for (const auto& g : j.value("subnets", nlohmann::json::array()))
    if (g.value("name", "") == "lab") {
      s.nodes = g.value("node_count", -1L);
      s.endpoints = g.value("endpoint_count", -1L);
      for (const auto& row : g.value("nodes", nlohmann::json::array()))
        if (row.is_object()) {
          s.online[row.value("node", "")] = row.value("online", false);
          s.active[row.value("node", "")] = row.value("active", -1L);
        }
    }
  if (j.contains("peer_health") && j["peer_health"].is_object()) {
    s.live = j["peer_health"].value("live_peers", -1L);
    for (const auto& c : j["peer_health"].value("connected", nlohmann::json::array()))
      if (c.is_string()) s.connected.push_back(c.get<std::string>());
  }
  return s;
}

// The processes in a namespace (the daemon, its watcher and brain).
std::vector<int> pids_in(const std::string& netns) {
  qel::platform::SpawnOptions o;
  o.program = "ip";
  o.args = {"netns", "pids", netns};
  auto r = qel::e2e::run_child(o, {std::nullopt, true, true}, 20s);
  std::vector<int> out;
  std::istringstream in(r.out);
  for (int p; in >> p;) out.push_back(p);
  return out;
}

// utime + stime in clock ticks, and anonymous memory in kB, summed over `pids`.
std::pair<long, long> cpu_and_anon(const std::vector<int>& pids) {
  long ticks = 0, anon = 0;
  for (int p : pids) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (std::getline(st, line)) {
      auto close = line.rfind(')');
      std::istringstream rest(line.substr(close + 2));
      std::vector<std::string> f;
      for (std::string w; rest >> w;) f.push_back(w);
      if (f.size() > 12) ticks += std::stol(f[11]) + std::stol(f[12]);
    }
    std::ifstream status("/proc/" + std::to_string(p) + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.rfind("RssAnon:", 0) == 0) anon += std::stol(l.substr(8));
  }
  return {ticks, anon};
}

// Open descriptors and, of them, sockets, summed over `pids`.
std::pair<long, long> fds_and_sockets(const std::vector<int>& pids) {
  long fds = 0, sockets = 0;
  for (int p : pids) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      ++fds;
      std::error_code ec2;
      if (fs::read_symlink(e.path(), ec2).string().rfind("socket:", 0) == 0) ++sockets;
    }
  }
  return {fds, sockets};
}

// Packets and bytes the node's link sent, read through one of its processes (its
// /proc/PID/net is its namespace's), so that no command runs between the readings.
std::pair<long, long> tx_of(const Node& n, int pid) {
  std::ifstream dev("/proc/" + std::to_string(pid) + "/net/dev");
  for (std::string line; std::getline(dev, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != n.veth) continue;
    std::istringstream in(line.substr(colon + 1));
    std::vector<long> f;
    for (long v; in >> v;) f.push_back(v);
    if (f.size() > 9) return {f[9], f[8]};
  }
  return {0, 0};
}

// The UDP sockets open in the namespace of `pid`.
long udp_sockets(int pid) {
  long count = 0;
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream t("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(t, line);
    while (std::getline(t, line)) ++count;
  }
  return count;
}

// The last `lines` lines of the node's daemon log: a run that dies removes the homes.
std::string log_tail(const Node& m, std::size_t lines) {
  std::ifstream in(m.home / "logs" / "daemon.stderr.log");
  std::vector<std::string> all;
  for (std::string l; std::getline(in, l);) all.push_back(l);
  std::string out;
  for (auto i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "    " + all[i] + "\n";
  return out;
}

// lab's epoch in the node's subnet store; 0 when it holds none.
std::uint64_t lab_epoch(const Node& m) {
  const auto held = qel::store::subnet::read_store_at(m.home / "identity" / "subnet.json");
  const auto* lab = qel::store::subnet::find_record(held, "lab");
  return lab ? lab->epoch : 0;
}

bool tombstoned_itself(const Node& m) {
  return qel::store::roster::read_at(m.home / "identity" / "roster.json").is_tombstoned("lab", m.id);
}

// The seed epoch `m` judges its removal of `who` in lab by; none when it holds none.
std::optional<std::uint64_t> judged_removal(const Node& m, const Node& who) {
  for (const auto& t : qel::store::roster::read_at(m.home / "identity" / "roster.json").tombstones)
    if (t.subnet == "lab" && t.pubkey_hex == who.id) return qel::store::removal::judged_epoch(t);
  return std::nullopt;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (5 min " + five + ")";
}

class Bench {
 public:
  explicit Bench(int n) {
    if (!dir_.made()) die("no temporary directory");
    tag_ = std::to_string(::getpid());
    lan_ = "qel-" + tag_ + "-lan";
    bridge_ = "qbr" + tag_;
    own_run_ = dir_.path() / "run";
    fs::create_directories(own_run_ / "qel-core");
    ::chmod(own_run_.c_str(), 0700);
    ::chmod((own_run_ / "qel-core").c_str(), 0700);
    // Where the bench itself finds each node's broker (a link per node); every qel run
    // gets its node's own directory.
    ::setenv("XDG_RUNTIME_DIR", own_run_.c_str(), 1);
    for (int i = 0; i < n; ++i) {
      Node m;
      m.index = i;
      m.netns = "qel-" + tag_ + "-n" + std::to_string(i);
      m.veth = "qv" + std::to_string(i) + "x" + tag_;
      m.port = "qp" + std::to_string(i) + "x" + tag_;
      m.home = dir_.path() / ("n" + std::to_string(i));
      m.run = dir_.path() / ("run-n" + std::to_string(i));
      nodes.push_back(m);
    }
    write_cleanup();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ~Bench() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    (void)std::system(("/bin/sh " + std::string(g_cleanup_script) + " keep").c_str());
  }

  void make_network() {
    auto ip = [&](std::vector<std::string> a) {
      auto r = qel::e2e::ip(a);
      if (r.code != 0) {
        std::string line = "ip";
        for (const auto& w : a) line += " " + w;
        die(line + ": " + r.err);
      }
    };
    ip({"netns", "add", lan_});
    ip({"-n", lan_, "link", "add", bridge_, "type", "bridge", "mcast_snooping", "0"});
    ip({"-n", lan_, "link", "set", bridge_, "up"});
    for (const auto& m : nodes) {
      const std::string addr = address_of(m) + "/16";
      ip({"netns", "add", m.netns});
      ip({"link", "add", m.veth, "type", "veth", "peer", "name", m.port});
      ip({"link", "set", m.veth, "netns", m.netns});
      ip({"link", "set", m.port, "netns", lan_});
      ip({"-n", lan_, "link", "set", m.port, "master", bridge_});
      ip({"-n", lan_, "link", "set", m.port, "up"});
      ip({"-n", m.netns, "addr", "add", addr, "dev", m.veth});
      ip({"-n", m.netns, "link", "set", "lo", "up"});
      ip({"-n", m.netns, "link", "set", m.veth, "up"});
    }
  }

  // Drops `percent` of what each node receives over its link; false where nft fails.
  bool set_loss(int percent) {
    for (const auto& m : nodes) {
      if (in_ns(m.netns, {"nft", "add", "table", "inet", "qelbench"}).code != 0) return false;
      if (in_ns(m.netns, {"nft", "add", "chain", "inet", "qelbench", "in", "{ type filter hook input priority 0; }"})
              .code != 0)
        return false;
      if (in_ns(m.netns, {"nft", "add", "rule", "inet", "qelbench", "in", "iifname", m.veth, "udp", "dport", "!=", "5353",
                          "numgen", "random", "mod", "100", "<", std::to_string(percent), "drop"})
              .code != 0)
        return false;
    }
    return true;
  }

  // Delays what each node sends by `ms` ± `jitter` (uniform), so one way between two
  // nodes takes that and a round trip twice it. The kernel has no netem: each node's
  // port leaves the shared bridge for a bridge of its own with tap A, a vde_switch hub
  // holds A, and a wirefilter joins the hub to tap B on the shared bridge, delaying
  // the way from the node to the bridge only. Every neighbour is entered statically so
  // that no address resolution crosses the delay. Empty when set, else what failed.
  std::string set_delay(int ms, int jitter) {
    auto ip = [&](std::vector<std::string> a) -> std::string {
      auto r = qel::e2e::ip(a);
      if (r.code == 0) return {};
      std::string line = "ip";
      for (const auto& w : a) line += " " + w;
      return line + ": " + r.err;
    };
    std::vector<std::string> macs;
    for (const auto& m : nodes) {
      auto r = in_ns(m.netns, {"cat", "/sys/class/net/" + m.veth + "/address"});
      if (r.code != 0) return "no address of " + m.veth;
      macs.push_back(r.out.substr(0, r.out.find('\n')));
    }
    for (const auto& m : nodes) {
      const auto batch = dir_.path() / ("neigh-" + std::to_string(m.index));
      {
        std::ofstream b(batch);
        for (const auto& o : nodes)
          if (o.index != m.index)
            b << "neigh replace " << address_of(o) << " lladdr " << macs[static_cast<std::size_t>(o.index)] << " dev "
              << m.veth << " nud permanent\n";
      }
      if (auto e = ip({"-n", m.netns, "-batch", batch.string()}); !e.empty()) return e;
    }
    const std::string filter = "LR" + std::to_string(ms) + "+" + std::to_string(jitter) + "U";
    for (const auto& m : nodes) {
      const std::string i = std::to_string(m.index);
      const std::string hub = "qh" + i + "x" + tag_, tap_a = "qa" + i + "x" + tag_, tap_b = "qb" + i + "x" + tag_;
      const auto sock = dir_.path() / ("switch-" + i);
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"-n", lan_, "link", "add", hub, "type", "bridge"},
               {"-n", lan_, "tuntap", "add", tap_a, "mode", "tap"},
               {"-n", lan_, "tuntap", "add", tap_b, "mode", "tap"},
               {"-n", lan_, "link", "set", tap_a, "master", hub},
               {"-n", lan_, "link", "set", tap_b, "master", bridge_},
               {"-n", lan_, "link", "set", hub, "up"},
               {"-n", lan_, "link", "set", tap_a, "up"},
               {"-n", lan_, "link", "set", tap_b, "up"}})
        if (auto e = ip(step); !e.empty()) return e;
      const std::string quiet = " </dev/null >'" + (dir_.path() / ("switch-" + i + ".log")).string() + "' 2>&1";
      if (std::system(("ip netns exec " + lan_ + " vde_switch --daemon --hub --tap " + tap_a + " --sock '" +
                       sock.string() + "'" + quiet)
                          .c_str()) != 0)
        return "vde_switch did not start for node " + i;
      // wirefilter reads its console on standard input: a pipe nobody writes keeps it.
      const std::string wire = "sleep infinity | wirefilter -v " + sock.string() + ":tap://" + tap_b + " -d " + filter;
      if (std::system(("ip netns exec " + lan_ + " setsid -f sh -c '" + wire + "'" + " </dev/null >'" +
                       (dir_.path() / ("filter-" + i + ".log")).string() + "' 2>&1")
                          .c_str()) != 0)
        return "wirefilter did not start for node " + i;
      if (!qel::e2e::eventually([&] { return fs::exists(sock / "ctl"); }, 10s)) return "no switch for node " + i;
      // Only once the filter stands between them does the node's port change bridges.
      qel::e2e::eventually(
          [&] {
            auto r = in_ns(lan_, {"cat", "/sys/class/net/" + tap_b + "/operstate"});
            return r.out.rfind("up", 0) == 0 || r.out.rfind("unknown", 0) == 0;
          },
          10s);
      if (auto e = ip({"-n", lan_, "link", "set", m.port, "master", hub}); !e.empty()) return e;
    }
    return {};
  }

  // The round trip from node `a` to node `b` by ping: "min/avg/max" in ms, or why not.
  std::string round_trip(const Node& a, const Node& b, int count) {
    auto r = in_ns(a.netns, {"ping", "-q", "-n", "-c", std::to_string(count), "-i", "0.2", address_of(b)});
    const auto at = r.out.find(" = ");
    if (r.code != 0 || at == std::string::npos) return "no answer (" + r.err.substr(0, r.err.find('\n')) + ")";
    const auto slash = r.out.rfind('/', r.out.find(" ms", at));
    return r.out.substr(at + 3, slash - at - 3) + " ms";
  }

  static std::string address_of(const Node& m) {
    return "10.78." + std::to_string(m.index / 250) + "." + std::to_string(m.index % 250 + 1);
  }

  void prepare(Node& m, bool member) {
    fs::create_directories(m.home / "identity");
    fs::create_directories(m.run / "qel-core");
    ::chmod(m.run.c_str(), 0700);
    ::chmod((m.run / "qel-core").c_str(), 0700);
    std::ofstream(m.home / "daemon.json") << R"({"relay": "disabled", "registry_pump_period_ms": )" << pump_ms << "}";
    std::error_code ec;
    fs::create_symlink(m.run / "qel-core" / m.broker(), own_run_ / "qel-core" / m.broker(), ec);
    if (member && !qel::store::subnet::save_store_at(m.home / "identity" / "subnet.json",
                                                      {{qel::e2e::subnet_with_seed("lab", kLabFill)}}))
      die("subnet store");
  }

  void start(Node& m) {
    if (auto r = qel_run(m, {"node", "start"}); r.code != 0) die("node start: " + r.err);
    std::optional<qel::proto::json::JsonValue> addr;
    if (!qel::e2e::eventually([&] { return (addr = qel::e2e::daemon_node_address(m.broker())).has_value(); }, 60s))
      die("the daemon of node " + std::to_string(m.index) + " did not come up");
    m.id = addr->get().value("id", "");
  }

  // The stand-in harness registered on the node, then one endpoint made and its first
  // session started.
  void session(const Node& m, const std::string& endpoint) {
    static const auto standin = fs::path(QEL_BINARY).parent_path().parent_path() / "tests/e2e/fixtures/standin";
    if (!fs::exists(standin / "manifest.toml")) die("no stand-in harness at " + standin.string());
    if (auto r = qel_run(m, {"adapter", "list"}); r.out.find("standin") == std::string::npos)
      if (auto a = qel_run(m, {"adapter", "add", standin.string()}); a.code != 0) die("adapter add: " + a.out + a.err);
    if (auto r = qel_run(m, {"endpoint", "create", endpoint}); r.code != 0)
      die("endpoint create " + endpoint + ": " + r.out + r.err);
    if (auto r = qel_run(m, {"endpoint", "start", endpoint}); r.code != 0)
      die("endpoint start " + endpoint + ": " + r.out + r.err);
  }

  void stop(const Node& m) {
    for (int p : pids_in(m.netns)) ::kill(p, SIGKILL);
  }

  double join(const Node& m) {
    for (int tries = 0; tries < 4; ++tries) {
      auto t0 = Clock::now();
      auto r = qel_run(m, {"subnet", "join", "lab", "--code", qel::e2e::code_of(kLabFill)});
      double ms = ms_since(t0);
      if (r.code == 0) return ms;
      if (r.err.find("wrong code") == std::string::npos) die("join on node " + std::to_string(m.index) + ": " + r.err);
    }
    die("join on node " + std::to_string(m.index) + ": the code kept rotating");
  }

  // The node pairs again with the code node 0 shows now (the seed may have rotated). A
  // member not yet told the rotation's epoch says to try again shortly: it is, each
  // second for a minute, as a person would.
  double rejoin(const Node& m) {
    for (int tries = 0, shortly = 0; tries < 4; ++tries) {
      auto shown = qel_run(nodes[0], {"--json", "subnet", "show-code", "lab"});
      auto j = nlohmann::json::parse(shown.out, nullptr, false);
      if (!j.is_object() || !j.contains("code")) die("show-code on node 0: " + shown.out + shown.err);
      auto t0 = Clock::now();
      auto r = qel_run(m, {"subnet", "join", "lab", "--code", j["code"].get<std::string>()});
      double ms = ms_since(t0);
      if (r.code == 0) return ms;
      if (r.err.find("try again shortly") != std::string::npos && ++shortly < 60) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        --tries;
        continue;
      }
      if (r.err.find("wrong code") == std::string::npos) die("join on node " + std::to_string(m.index) + ": " + r.err);
    }
    die("join on node " + std::to_string(m.index) + ": the code kept rotating");
  }

  std::vector<Node> nodes;
  long pump_ms = 5000;

 private:
  void write_cleanup() {
    const auto path = dir_.path().parent_path() / ("qel-many-nodes-" + tag_ + ".sh");
    std::ofstream s(path);
    s << "for ns in";
    for (const auto& m : nodes) s << " " << m.netns;
    s << " " << lan_ << "; do\n"
      << "  for p in $(ip netns pids $ns 2>/dev/null); do kill -9 $p 2>/dev/null; done\n"
      << "  ip netns del $ns 2>/dev/null\n"
      << "done\n"
      << "[ \"$1\" = keep ] || rm -rf '" << dir_.path().string() << "'\n"
      << "rm -f '" << path.string() << "'\n";
    std::snprintf(g_cleanup_script, sizeof g_cleanup_script, "%s", path.c_str());
  }

  // Under /var/tmp: a test suite running beside it stops daemons it finds under /tmp.
  qel::test::TempDir dir_{"qel-many", "/var/tmp"};
  std::string tag_, lan_, bridge_;
  fs::path own_run_;
};

Bench* g_bench = nullptr;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "many_nodes_bench: %s\n", what.c_str());
  if (g_bench) (void)std::system(("/bin/sh " + std::string(g_cleanup_script)).c_str());
  std::_Exit(1);
}

// The highest one-minute load average seen while waiting in `all_nodes`.
double g_peak_load = 0;

// Asks every node in `on` at once (a few at a time) until all of them pass `ok`; a node
// that passed is not asked again.
// When each node of the last `all_nodes` passed, in ms from its start (-1: never).
std::vector<double> g_passed_at;

bool all_nodes(const std::vector<const Node*>& on, const std::function<bool(std::size_t, const Seen&)>& ok,
               std::chrono::seconds bound, bool rows = false) {
  std::vector<char> passed(on.size(), 0);
  g_passed_at.assign(on.size(), -1);
  const auto t0 = Clock::now();
  return qel::e2e::eventually(
      [&] {
        in_parallel(on.size(), [&](std::size_t i) {
          if (passed[i]) return;
          passed[i] = ok(i, seen(*on[i], rows)) ? 1 : 0;
          if (passed[i]) g_passed_at[i] = ms_since(t0);
        });
        double one = 0;
        if (std::ifstream("/proc/loadavg") >> one) g_peak_load = std::max(g_peak_load, one);
        return std::all_of(passed.begin(), passed.end(), [](char p) { return p != 0; });
      },
      bound, 200ms);
}

bool all_nodes(const std::vector<const Node*>& on, const std::function<bool(const Seen&)>& ok,
               std::chrono::seconds bound, bool rows = false) {
  return all_nodes(on, [&](std::size_t, const Seen& s) { return ok(s); }, bound, rows);
}

}  // namespace

// The revoked node's tries to come back while `going` says so: once told, it leaves lab
// and pairs again with a code of the seed it held, at another member each second (by
// that member's node address, through its own broker). A try that is let in is left
// again, so that the next one is a try too.
struct JoinTries {
  long made = 0, refused = 0, admitted = 0;
  std::vector<const Node*> admitted_by;  // the member that let each admitted try in
  std::vector<double> admitted_ms;       // and when, from the revoke
};
JoinTries join_at_each_member(const Node& plain, const std::vector<const Node*>& members, Clock::time_point t0,
                              const std::function<bool()>& going) {
  JoinTries t;
  while (going() && !tombstoned_itself(plain)) std::this_thread::sleep_for(100ms);
  const auto held = qel::store::subnet::read_store_at(plain.home / "identity" / "subnet.json");
  const auto* lab = qel::store::subnet::find_record(held, "lab");
  const auto seed = lab ? lab->seed() : std::nullopt;
  if (!seed || members.empty()) return t;
  (void)qel_run(plain, {"subnet", "leave", "lab"});
  std::vector<std::optional<qel::proto::json::JsonValue>> addrs;
  for (const auto* m : members) addrs.push_back(qel::e2e::daemon_node_address(m->broker()));
  for (std::size_t k = 0; going(); ++k) {
    const auto next = Clock::now() + 1s;
    const auto& addr = addrs[k % addrs.size()];
    auto b = qel::client::BrokerClient::connect(plain.broker(), qel::platform::clock::now_ms());
    if (addr && b) {
      const auto code = qel::proto::totp::current_code(*seed, qel::platform::clock::now_ms() / 1000);
      auto r = qel::client::pair_join(*b, "lab", code, *addr);
      ++t.made;
      if (r && r->ok) {
        ++t.admitted;
        t.admitted_by.push_back(members[k % members.size()]);
        t.admitted_ms.push_back(ms_since(t0));
        (void)qel_run(plain, {"subnet", "leave", "lab"});
      } else if (r && r->detail.find("revoked") != std::string::npos) {
        ++t.refused;
      }
    }
    std::this_thread::sleep_until(next);
  }
  return t;
}

// On node 0, `subnet revoke <forced> --force-rotate-seed`, then 1 s later `subnet revoke
// <plain>` (made under the new epoch, its rotation at the window's close); 60 s after
// it, each member's word on the plain removal: judged by an older epoch than node 0's
// (the maker's), none held, or the member still on the old seed. With `tries`, the
// plain one tries to join again meanwhile (join_at_each_member): how many were let in,
// and how many members took a readmission of it. `out` are nodes no longer members.
void plain_revoke_after_forced(const std::vector<Node>& nodes, const Node& forced, const Node& plain,
                               const std::set<int>& out, bool tries) {
  std::vector<const Node*> members;
  for (const auto& m : nodes)
    if (m.index != 0 && m.index != forced.index && m.index != plain.index && !out.contains(m.index))
      members.push_back(&m);
  const std::string load = load_average();
  if (auto r = qel_run(nodes[0], {"subnet", "revoke", forced.id, "--force-rotate-seed"}); r.code != 0)
    die("forced revoke: " + r.out + r.err);
  const std::uint64_t epoch = lab_epoch(nodes[0]);
  // The second between the two is the scenario, not a wait for anything.
  std::this_thread::sleep_for(1s);
  if (auto r = qel_run(nodes[0], {"subnet", "revoke", plain.id}); r.code != 0) die("plain revoke: " + r.out + r.err);
  const auto t0 = Clock::now();
  const auto made = judged_removal(nodes[0], plain);
  if (!made) die("plain revoke: node 0 holds no removal of node " + std::to_string(plain.index));
  JoinTries joins;
  std::thread trying;
  if (tries) {
    std::vector<const Node*> at;
    for (const auto& m : nodes)
      if (m.index != forced.index && m.index != plain.index && !out.contains(m.index)) at.push_back(&m);
    // A different member each second, node 0 among them, in an order of its own.
    std::shuffle(at.begin(), at.end(), std::mt19937(7));
    trying = std::thread([&, at] { joins = join_at_each_member(plain, at, t0, [&] { return ms_since(t0) < 60000; }); });
  }
  // The count over the minute, one look a second, so a misjudgement that heals shows.
  long most = 0;
  double last_seen = -1;
  while (ms_since(t0) < 60000) {
    long wrong = 0;
    for (const auto* m : members)
      if (auto j = judged_removal(*m, plain); j && *j < *made) ++wrong;
    if (wrong > 0) last_seen = ms_since(t0);
    most = std::max(most, wrong);
    std::this_thread::sleep_for(1s);
  }
  long older = 0, none = 0, behind = 0;
  std::vector<std::string> shown;
  for (const auto* m : members) {
    const auto j = judged_removal(*m, plain);
    if (!j) ++none;
    if (j && *j < *made) {
      ++older;
      if (shown.size() < 5) shown.push_back(std::to_string(m->index) + " by " + std::to_string(*j));
    }
    if (lab_epoch(*m) < epoch) ++behind;
  }
  const auto at_zero = judged_removal(nodes[0], plain);
  std::printf("  plain revoke of node %d 1 s after a forced one of node %d on node 0 (load average %s; epoch %llu, "
              "the plain one made under %llu): at 60 s, of %zu members, %ld judge it by an older epoch "
              "(most at once %ld, the last at %s), %ld hold no removal of it, %ld on an older epoch; node 0 "
              "judges it by %llu\n",
              plain.index, forced.index, load.c_str(), static_cast<unsigned long long>(epoch),
              static_cast<unsigned long long>(*made), members.size(), older, most,
              last_seen < 0 ? "none" : (std::to_string(static_cast<long>(last_seen)) + " ms").c_str(), none, behind,
              static_cast<unsigned long long>(at_zero.value_or(0)));
  for (const auto& s : shown) std::printf("    node %s\n", s.c_str());
  if (!tries) return;
  trying.join();
  long took = 0;
  for (const auto& m : nodes)
    if (m.index != plain.index && m.index != forced.index && !out.contains(m.index) &&
        qel::test::slurp(m.home / "logs" / "daemon.stderr.log").find("READMITTED: " + plain.id) != std::string::npos)
      ++took;
  std::printf("  node %d's joins again with the code of the seed it held, one a second at another member from its "
              "revoke for 60 s: %ld tries, %ld refused as revoked, %ld admitted; members that took a readmission of "
              "it: %ld of %zu\n",
              plain.index, joins.made, joins.refused, joins.admitted, took, members.size() + 1);
  // A member that let it in and logged no readmission held no removal of it yet: it had
  // not heard of the revoke.
  for (std::size_t i = 0; i < joins.admitted_by.size(); ++i) {
    const auto* m = joins.admitted_by[i];
    const bool readmitted = qel::test::slurp(m->home / "logs" / "daemon.stderr.log")
                                .find("READMITTED: " + plain.id + " is back in subnet 'lab', let in here") !=
                            std::string::npos;
    std::printf("    admitted by node %d at %.1f s: %s\n", m->index, joins.admitted_ms[i] / 1000.0,
                (readmitted ? std::string("a readmission, lifting the removal it held")
                            : "no readmission: it held no removal of node " + std::to_string(plain.index) + " yet")
                    .c_str());
  }
}

int main(int argc, char** argv) {
  int n = 10, sends = 100, idle_s = 60, loss = 0, delay = 0, jitter = 0, forced = 3;
  bool only_forced = false, plain_after = false, join_tries = false;
  long pump_ms = 5000;
  // A run of 100 nodes takes a while: each line as it comes, also into a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--idle" && i + 1 < argc) idle_s = std::atoi(argv[++i]);
    else if (a == "--loss" && i + 1 < argc) loss = std::atoi(argv[++i]);
    else if (a == "--delay" && i + 1 < argc) {
      // MS or MS+JITTER; the jitter is a fifth of the delay when not given.
      const std::string d = argv[++i];
      delay = std::max(0, std::atoi(d.c_str()));
      const auto plus = d.find('+');
      jitter = plus == std::string::npos ? delay / 5 : std::max(0, std::atoi(d.c_str() + plus + 1));
    }
    else if (a == "--pump" && i + 1 < argc) pump_ms = std::max(100L, std::atol(argv[++i]));
    else if (a == "--forced" && i + 1 < argc) forced = std::max(0, std::atoi(argv[++i]));
    else if (a == "--only-forced") only_forced = true;
    else if (a == "--plain-after") plain_after = true;
    else if (a == "--join-tries") join_tries = plain_after = true;
    else pos.push_back(a);
  }
  if (!pos.empty()) n = std::max(2, std::atoi(pos[0].c_str()));
  if (pos.size() > 1) sends = std::max(1, std::atoi(pos[1].c_str()));
  if (::geteuid() != 0) die("run as root: joining is elevated and the namespaces need ip netns");

  Bench bench(n);
  g_bench = &bench;
  bench.pump_ms = pump_ms;
  auto t_setup = Clock::now();
  bench.make_network();
  const double network_ms = ms_since(t_setup);
  auto& nodes = bench.nodes;
  // Loss and delay stand from before the daemons start: every figure below is under them.
  if (loss > 0) {
    if (bench.set_loss(loss)) std::printf("  from here on: %d%% of received datagrams dropped on every node (multicast DNS spared)\n", loss);
    else std::printf("  loss skipped: nft could not add the rule\n");
  }
  if (delay > 0) {
    if (std::system("command -v vde_switch >/dev/null && command -v wirefilter >/dev/null") != 0)
      std::printf("  delay skipped: vde_switch and wirefilter are not installed (scripts/install-deps)\n");
    else if (auto e = bench.set_delay(delay, jitter); !e.empty()) die("delay: " + e);
    else
      std::printf("  from here on: %d ms ± %d ms one way between any two nodes (vde_switch + wirefilter); "
                  "ping 0 -> 1, min/avg/max, before the daemons: %s\n",
                  delay, jitter, bench.round_trip(nodes[0], nodes[1], 20).c_str());
  }

  std::vector<const Node*> everyone;
  for (auto& m : nodes) {
    bench.prepare(m, m.index == 0);
    everyone.push_back(&m);
  }
  t_setup = Clock::now();
  in_parallel(nodes.size(), [&](std::size_t i) { bench.start(nodes[i]); });
  const double start_ms = ms_since(t_setup);
  // One ceremony at a time, each waited for before the next; each node's session made
  // once it is a member.
  std::vector<double> joins;
  t_setup = Clock::now();
  // The clock of "last join until ..." starts when the last `subnet join` returns, before
  // that node's session is made.
  auto last_join = Clock::now();
  for (auto& m : nodes) {
    if (m.index > 0) {
      joins.push_back(bench.join(m));
      last_join = Clock::now();
    }
    bench.session(m, m.endpoint());
  }
  const double joins_ms = ms_since(t_setup);
  const long want = n;
  const std::string converge_load = load_average();
  // Not converged within the bound is a figure too: say how far each short node got.
  const bool all_listed =
      all_nodes(everyone, [&](const Seen& s) { return s.nodes == want && s.endpoints == want; }, 900s);
  const double converged = ms_since(last_join);
  const double converge_peak = g_peak_load;
  const auto settle_each = g_passed_at;
  std::printf("nodes %d, registry pump every %ld ms\n", n, pump_ms);
  std::printf("  network made in %.1f s, daemons up in %.1f s, all joins and sessions in %.1f s\n", network_ms / 1000,
              start_ms / 1000, joins_ms / 1000);
  std::printf("  join by the code, p50 %.0f ms, p99 %.0f ms\n", pct(joins, 0.5), pct(joins, 0.99));
  std::printf("  last join until every node counts %d nodes and %d endpoints: %s%.0f ms (load average at the last "
              "join %s, highest while waiting %.1f)\n",
              n, n, all_listed ? "" : "(not in 15 min) ", converged, converge_load.c_str(), converge_peak);
  {
    const auto slowest = std::max_element(settle_each.begin(), settle_each.end()) - settle_each.begin();
    std::printf("    slowest node %ld at %.0f ms; the first joiner (node 1) at %.0f ms\n", static_cast<long>(slowest),
                settle_each[static_cast<std::size_t>(slowest)], settle_each.size() > 1 ? settle_each[1] : -1.0);
  }
  if (!all_listed)
    for (const auto& m : nodes)
      if (auto s = seen(m); s.nodes != want || s.endpoints != want)
        std::printf("    node %d counts %ld nodes, %ld endpoints\n", m.index, s.nodes, s.endpoints);
  if (!all_nodes(everyone, [&](const Seen& s) { return s.live == want - 1; }, 300s))
    std::printf("  not every node reached %ld live peers in 5 minutes\n", want - 1);
  else
    std::printf("  ... until every node holds all %ld peers: %.0f ms after the last join\n", want - 1,
                ms_since(last_join));

  // A late endpoint: from `endpoint create` on one node until every other node counts
  // it, then from its `endpoint start` until every other node counts it active.
  if (!only_forced) {
    const Node& maker = nodes[n > 1 ? 1 : 0];
    std::vector<const Node*> others;
    for (const auto& m : nodes)
      if (m.index != maker.index) others.push_back(&m);
    const long active = seen(*others.front(), true).active[maker.id];
    auto t0 = Clock::now();
    if (auto r = qel_run(maker, {"endpoint", "create", "late"}); r.code != 0)
      die("endpoint create late: " + r.out + r.err);
    const double create_ms = ms_since(t0);
    const bool shown = all_nodes(others, [&](const Seen& s) { return s.endpoints == want + 1; }, 300s);
    const double shown_ms = ms_since(t0);
    t0 = Clock::now();
    if (auto r = qel_run(maker, {"endpoint", "start", "late"}); r.code != 0)
      die("endpoint start late: " + r.out + r.err);
    const double start_ms = ms_since(t0);
    const bool up = all_nodes(
        others, [&](const Seen& s) { return s.active.count(maker.id) && s.active.at(maker.id) == active + 1; }, 300s,
        true);
    std::printf("  endpoint made on node %d until every other node counts it: %s%.0f ms (the command %.0f ms); "
                "from its start until every other node counts it active: %s%.0f ms (the command %.0f ms)\n",
                maker.index, shown ? "" : "(not in 5 min) ", shown_ms, create_ms, up ? "" : "(not in 5 min) ",
                ms_since(t0), start_ms);
  }

  // Idle cost, before anything else runs.
  if (!only_forced) {
    std::vector<std::vector<int>> pids;
    for (const auto& m : nodes) {
      pids.push_back(pids_in(m.netns));
      if (pids.back().empty()) die("no process in " + m.netns + "; the end of its daemon's log:\n" + log_tail(m, 40));
    }
    std::vector<std::pair<long, long>> cpu0, tx0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      cpu0.push_back(cpu_and_anon(pids[i]));
      tx0.push_back(tx_of(nodes[i], pids[i].front()));
    }
    const auto t0 = Clock::now();
    const std::string load0 = load_average();
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    std::vector<std::pair<long, long>> cpu1, tx1;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      cpu1.push_back(cpu_and_anon(pids[i]));
      tx1.push_back(tx_of(nodes[i], pids[i].front()));
    }
    const double secs = ms_since(t0) / 1000.0;
    const std::string load1 = load_average();
    std::vector<double> cpu, dgrams, bytes, anon, live(nodes.size()), fds, sockets, udp;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      cpu.push_back(static_cast<double>(cpu1[i].first - cpu0[i].first) / hz * 1000.0 * 60.0 / secs);
      anon.push_back(static_cast<double>(cpu1[i].second) / 1024.0);
      dgrams.push_back(static_cast<double>(tx1[i].first - tx0[i].first) / secs);
      bytes.push_back(static_cast<double>(tx1[i].second - tx0[i].second) / secs);
      const auto [f, so] = fds_and_sockets(pids[i]);
      fds.push_back(static_cast<double>(f));
      sockets.push_back(static_cast<double>(so));
      udp.push_back(static_cast<double>(udp_sockets(pids[i].front())));
    }
    in_parallel(nodes.size(), [&](std::size_t i) { live[i] = static_cast<double>(seen(nodes[i]).live); });
    std::printf("  idle, per node over %.0f s (median; max), load average %s, at the end %s:\n", secs,
                load0.c_str(), load1.c_str());
    std::printf("    CPU per minute           %8.1f ms; %.1f ms\n", pct(cpu, 0.5), pct(cpu, 1));
    std::printf("    datagrams sent per second %7.2f; %.2f\n", pct(dgrams, 0.5), pct(dgrams, 1));
    std::printf("    bytes sent per second     %7.0f; %.0f\n", pct(bytes, 0.5), pct(bytes, 1));
    std::printf("    anonymous memory          %7.2f MB; %.2f MB\n", pct(anon, 0.5), pct(anon, 1));
    std::printf("    live peer connections     %7.0f; %.0f\n", pct(live, 0.5), pct(live, 1));
    std::printf("    open descriptors; sockets %7.0f; %.0f (max %.0f; %.0f)\n", pct(fds, 0.5), pct(sockets, 0.5),
                pct(fds, 1), pct(sockets, 1));
    std::printf("    UDP sockets               %7.0f; %.0f\n", pct(udp, 0.5), pct(udp, 1));
  }

  // Presence: one node killed, then started again; both timed from the command, judged
  // by every other node's row of that node.
  if (!only_forced) {
    Node& victim = nodes.back();
    std::vector<const Node*> others(everyone.begin(), everyone.end() - 1);
    const std::string id = victim.id;
    auto t0 = Clock::now();
    bench.stop(victim);
    bool off = all_nodes(others, [&](const Seen& s) { return s.online.count(id) && !s.online.at(id); }, 300s, true);
    const double offline = ms_since(t0);
    t0 = Clock::now();
    bench.start(victim);
    bool on = all_nodes(others, [&](const Seen& s) { return s.online.count(id) && s.online.at(id) && s.holds(id); },
                        300s, true);
    const double online = ms_since(t0);
    bool whole = all_nodes({&victim}, [&](const Seen& s) { return s.live == want - 1; }, 300s);
    const double whole_ms = ms_since(t0);
    std::printf("  node %d killed: from the kill until every other node's row of it says offline: %s%.0f ms\n",
                victim.index, off ? "" : "(not in 5 min) ", offline);
    std::printf("  from the restart command until every other node's row says online and holds it: %s%.0f ms; "
                "until it holds all %ld peers: %s%.0f ms\n",
                on ? "" : "(not in 5 min) ", online, want - 1, whole ? "" : "(not in 5 min) ", whole_ms);
  }

  // Random pairs; each message carries a token, counted in what the receiving session
  // took.
  if (!only_forced) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<double> took;
  std::map<int, std::vector<std::string>> sent_to;
  std::map<std::string, bool> reported_sent;
  int failed = 0;
  // The round trip while the sends run: a busy machine stretches it.
  std::string busy_round_trip;
  std::thread pinger([&] { busy_round_trip = bench.round_trip(nodes[0], nodes[n > 2 ? 2 : 1], 30); });
  const std::string send_load = load_average();
  for (int k = 0; k < sends; ++k) {
    int from = pick(rng), to = pick(rng);
    while (to == from) to = pick(rng);
    const std::string token = "[t" + std::to_string(k) + "]";
    auto t0 = Clock::now();
    auto r = qel_run(nodes[from], {"send", nodes[to].endpoint(), "--from", "b" + std::to_string(from)}, token + "\n");
    took.push_back(ms_since(t0));
    reported_sent[token] = r.code == 0;
    if (r.code != 0) {
      ++failed;
      if (failed <= 3) std::fprintf(stderr, "send %d -> %d: %s%s", from, to, r.out.c_str(), r.err.c_str());
    }
    sent_to[to].push_back(token);
  }
  pinger.join();
  // What each receiving session took: token -> how many MSG_IN rows carry it.
  const auto taken = [&] {
    std::map<std::string, int> count;
    for (const auto& [to, tokens] : sent_to) {
      const auto page = qel::store::iolog::read_rows(nodes[static_cast<std::size_t>(to)].home / "vunery" /
                                                     nodes[static_cast<std::size_t>(to)].endpoint(), 0);
      for (const auto& [row, seq] : page.rows)
        if (row.kind == "MSG_IN")
          for (const auto& t : tokens)
            if (row.payload.find(t) != std::string::npos) ++count[t];
    }
    return count;
  };
  const auto t_taken = Clock::now();
  std::map<std::string, int> count;
  const bool all_taken = qel::e2e::eventually(
      [&] {
        count = taken();
        return std::all_of(reported_sent.begin(), reported_sent.end(),
                           [&](const auto& t) { return !t.second || count[t.first] > 0; });
      },
      60s, 200ms);
  const double taken_ms = ms_since(t_taken);
  int lost = 0, doubled = 0, failed_but_there = 0;
  for (const auto& [t, ok] : reported_sent) {
    if (count[t] == 0 && ok) ++lost;
    if (count[t] > 0 && !ok) ++failed_but_there;
    if (count[t] > 1) ++doubled;
  }
  std::printf("  %d sends between random pairs to live sessions (load average %s): p50 %.1f ms, p99 %.1f ms; failed "
              "%d (%d of them arrived all the same), lost %d, duplicated %d (the sessions had all by %.0f ms after "
              "the last send%s)\n",
              sends, send_load.c_str(), pct(took, 0.5), pct(took, 0.99), failed, failed_but_there, lost, doubled,
              taken_ms, all_taken ? "" : ", not all in 60 s");
  std::printf("  ping 0 -> %d during the sends, min/avg/max: %s\n", n > 2 ? 2 : 1, busy_round_trip.c_str());
  }

  // A leave, then a revoke by the first node, each timed from its command.
  if (n >= 4 && !only_forced) {
    const Node& leaver = nodes[static_cast<std::size_t>(n - 2)];
    const Node& revoked = nodes[static_cast<std::size_t>(n - 3)];
    std::vector<const Node*> rest;
    for (const auto& m : nodes)
      if (m.index < n - 3 || m.index == n - 1) rest.push_back(&m);
    std::vector<const Node*> rest_and_revoked(rest);
    rest_and_revoked.push_back(&revoked);
    auto t0 = Clock::now();
    if (auto r = qel_run(leaver, {"subnet", "leave", "lab"}); r.code != 0) die("leave: " + r.out + r.err);
    const bool left = all_nodes(
        rest_and_revoked,
        [&](const Seen& s) { return (!s.online.count(leaver.id) || !s.online.at(leaver.id)) && !s.holds(leaver.id); },
        120s, true);
    std::printf("  node %d left: from `subnet leave` until every other node's row of it says offline and none "
                "holds it: %s%.0f ms\n",
                leaver.index, left ? "" : "(not in 2 min) ", ms_since(t0));
    t0 = Clock::now();
    if (auto r = qel_run(nodes[0], {"subnet", "revoke", revoked.id}); r.code != 0) die("revoke: " + r.out + r.err);
    const long before = seen(nodes[0]).nodes;
    // One wait for both, each node's time its own, all from the revoke command.
    const double waits_from = ms_since(t0);
    const std::size_t last = rest_and_revoked.size() - 1;  // the revoked node
    (void)all_nodes(
        rest_and_revoked,
        [&](std::size_t i, const Seen& s) { return i == last ? s.live == 0 : s.nodes == before && !s.holds(revoked.id); },
        120s);
    const auto passed = g_passed_at;
    double dropped_ms = 0;
    bool dropped = true;
    for (std::size_t i = 0; i < last; ++i)
      if (passed[i] < 0)
        dropped = false;
      else
        dropped_ms = std::max(dropped_ms, waits_from + passed[i]);
    const bool shut = passed[last] >= 0;
    std::printf("  node %d revoked on node 0 (load average %s): from `subnet revoke` until every remaining node counts "
                "%ld nodes and none holds it: %s; until it holds no peer: %s\n",
                revoked.index, load_average().c_str(), before,
                dropped ? (std::to_string(static_cast<long>(dropped_ms)) + " ms").c_str() : "(not in 2 min)",
                shut ? (std::to_string(static_cast<long>(waits_from + passed[last])) + " ms").c_str()
                     : "(not in 2 min)");
    if (!dropped)
      for (std::size_t i = 0; i < last; ++i)
        if (passed[i] < 0) {
          auto s = seen(*rest_and_revoked[i]);
          std::printf("    node %d counts %ld nodes%s\n", rest_and_revoked[i]->index, s.nodes,
                      s.holds(revoked.id) ? " and still holds it" : "");
        }
  }
  // Revokes with the seed rotated at once, each of another node, which then pairs again
  // with node 0's code: from `subnet revoke --force-rotate-seed` until every member holds
  // the new epoch (its subnet store), and from the join's return until a `qel send` from
  // every member to the node's session goes through.
  if (forced > 0 && n >= 4 + forced) {
    std::set<int> out;
    if (!only_forced) out = {n - 2, n - 3};  // the node that left and the one revoked above
    for (int k = 0; k < forced; ++k) {
      const Node& target = nodes[static_cast<std::size_t>(1 + k)];
      std::vector<const Node*> members;
      for (const auto& m : nodes)
        if (m.index != target.index && !out.contains(m.index)) members.push_back(&m);
      const std::string load = load_average();
      auto t0 = Clock::now();
      if (auto r = qel_run(nodes[0], {"subnet", "revoke", target.id, "--force-rotate-seed"}); r.code != 0)
        die("forced revoke: " + r.out + r.err);
      const double command_ms = ms_since(t0);
      const std::uint64_t epoch = lab_epoch(nodes[0]);
      std::vector<double> at(members.size(), -1);
      (void)qel::e2e::eventually(
          [&] {
            for (std::size_t i = 0; i < members.size(); ++i)
              if (at[i] < 0 && lab_epoch(*members[i]) >= epoch) at[i] = ms_since(t0);
            return std::all_of(at.begin(), at.end(), [](double v) { return v >= 0; });
          },
          120s, 50ms);
      const auto behind = std::count_if(at.begin(), at.end(), [](double v) { return v < 0; });
      const auto late = std::count_if(at.begin(), at.end(), [](double v) { return v < 0 || v > 60000; });
      const double all_at = behind ? -1 : *std::max_element(at.begin(), at.end());
      const bool told = qel::e2e::eventually([&] { return tombstoned_itself(target); }, 120s, 100ms);
      const double told_ms = ms_since(t0);
      if (auto r = qel_run(target, {"subnet", "leave", "lab"}); r.code != 0) die("leave: " + r.out + r.err);
      const double join_ms = bench.rejoin(target);
      const auto t1 = Clock::now();
      std::vector<double> reached(members.size(), -1);
      std::vector<std::string> why(members.size());
      (void)qel::e2e::eventually(
          [&] {
            in_parallel(members.size(), [&](std::size_t i) {
              if (reached[i] >= 0) return;
              auto r = qel_run(*members[i], {"send", target.endpoint(), "--from", "f" + std::to_string(k)},
                               "[forced " + std::to_string(k) + "]\n");
              if (r.code == 0)
                reached[i] = ms_since(t1);
              else
                why[i] = r.out + r.err;
            });
            return std::all_of(reached.begin(), reached.end(), [](double v) { return v >= 0; });
          },
          120s, 500ms);
      const auto unreached = std::count_if(reached.begin(), reached.end(), [](double v) { return v < 0; });
      const double reached_at = unreached ? -1 : *std::max_element(reached.begin(), reached.end());
      std::printf("  forced revoke %d of node %d on node 0 (load average %s; the command %.0f ms): every one of %zu "
                  "members on epoch %llu in %s (behind at 60 s: %ld, never in 2 min: %ld; p50 %.0f ms); node told "
                  "at %s ms; its join again %.0f ms; from the join until a send from every member reaches it: %s "
                  "(%ld not in 2 min)\n",
                  k + 1, target.index, load.c_str(), command_ms, members.size(),
                  static_cast<unsigned long long>(epoch),
                  all_at < 0 ? "(not in 2 min)" : (std::to_string(static_cast<long>(all_at)) + " ms").c_str(),
                  static_cast<long>(late), static_cast<long>(behind), pct(at, 0.5),
                  told ? std::to_string(static_cast<long>(told_ms)).c_str() : "(never)", join_ms,
                  reached_at < 0 ? "(not in 2 min)" : (std::to_string(static_cast<long>(reached_at)) + " ms").c_str(),
                  static_cast<long>(unreached));
      for (std::size_t i = 0; i < members.size(); ++i)
        if (reached[i] < 0) {
          std::printf("    node %d's last send to it: %s", members[i]->index, why[i].c_str());
          break;
        }
      if (behind)
        for (std::size_t i = 0; i < members.size(); ++i)
          if (at[i] < 0)
            std::printf("    node %d holds epoch %llu\n", members[i]->index,
                        static_cast<unsigned long long>(lab_epoch(*members[i])));
    }
  }
  if (plain_after && n >= forced + 4 + (only_forced ? 0 : 3))
    plain_revoke_after_forced(nodes, nodes[static_cast<std::size_t>(forced + 1)],
                              nodes[static_cast<std::size_t>(forced + 2)],
                              only_forced ? std::set<int>{} : std::set<int>{n - 2, n - 3}, join_tries);
  g_bench = nullptr;
  return 0;
}

// How long a join by the code alone takes across a local network, beside the same join
// on one machine, and how long until a new node is counted by every member of a
// three-node subnet. The network is made of network namespaces joined by a bridge
// (tests/e2e/mesh/linked_namespaces.hpp), each machine with its own state home and
// runtime directory, so the joiner finds the member by multicast DNS alone; on one
// machine it finds it through the machine-local directory.
// - one machine: `qel subnet join lab --code <code>` between two daemons of one runtime
//   directory, the whole process;
// - across the link: the same command on B, the member on A, in two namespaces;
// - listed by all: C joins by the code; from the command's start until A, B and C each
//   count three nodes in lab (`qel --json subnet status lab`, asked every 100 ms).
// The joiner leaves the subnet between rounds (not timed). Prints medians.
// Run by hand, as root:
//   build/lan_join_bench [rounds]      (5 by default)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "store/trust/subnet.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lan_join_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::uint8_t kLabFill = 0x5a;

struct Machine {
  std::string name;
  fs::path home, run;
  std::string netns;  // empty: this namespace
  bool lan = false;
  std::string broker() const { return "qel-daemon-broker-" + qel::client::socket_hash_of(home) + ".sock"; }
};

qel::e2e::Ran qel_run(const Machine& m, std::vector<std::string> args) {
  std::map<std::string, std::string> env{{"QEL_HOME", m.home.string()},
                                         {"XDG_RUNTIME_DIR", m.run.string()},
                                         {"QEL_NTP_SERVER", "off"},
                                         {"NO_COLOR", "1"},
                                         {"COMPUTERNAME", "bench-" + m.name},
                                         {"QEL_TEST_NO_LAN_DISCOVERY", m.lan ? "0" : "1"}};
  auto o = qel::e2e::qel_options(std::move(args), env, qel::e2e::session_vars());
  if (!m.netns.empty()) {
    o.args.insert(o.args.begin(), {"netns", "exec", m.netns, o.program});
    o.program = "ip";
  }
  return qel::e2e::run_child(o, qel::e2e::Streams{std::nullopt, true, true}, 180s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long nodes_seen(const Machine& m) {
  auto r = qel_run(m, {"--json", "subnet", "status", "lab"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object()) return -1;
  for (const auto& g : j.value("subnets", nlohmann::json::array()))
    if (g.value("name", "") == "lab") return g.value("node_count", -1L);
  return -1;
}

class Bench {
 public:
  Bench() {
    if (!dir_.made()) die("no temporary directory");
    own_run_ = dir_.path() / "run";
    fs::create_directories(own_run_ / "qel-core");
    ::chmod(own_run_.c_str(), 0700);
    ::chmod((own_run_ / "qel-core").c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", own_run_.string());
  }
  ~Bench() {
    for (auto& m : made_) qel::test::kill_processes_with_env("QEL_HOME=" + m.home.string());
  }

  // A machine with its own runtime directory (reached from here through a link to its
  // broker's socket), or sharing this process's when `netns` is empty.
  Machine& machine(const std::string& name, const std::string& netns, bool member) {
    Machine m;
    m.name = name;
    m.home = dir_.path() / name;
    m.netns = netns;
    m.lan = !netns.empty();
    m.run = own_run_;
    fs::create_directories(m.home / "identity");
    std::ofstream(m.home / "daemon.json") << R"({"relay": "disabled", "registry_pump_period_ms": 1000})";
    if (!netns.empty()) {
      m.run = dir_.path() / ("run-" + name);
      fs::create_directories(m.run / "qel-core");
      ::chmod(m.run.c_str(), 0700);
      ::chmod((m.run / "qel-core").c_str(), 0700);
      fs::create_symlink(m.run / "qel-core" / m.broker(), own_run_ / "qel-core" / m.broker());
    }
    if (member && !qel::store::subnet::save_store_at(m.home / "identity" / "subnet.json",
                                                      {{qel::e2e::subnet_with_seed("lab", kLabFill)}}))
      die("subnet store");
    made_.push_back(m);
    return made_.back();
  }

  void start(const Machine& m) {
    if (auto r = qel_run(m, {"node", "start"}); r.code != 0) die("node start: " + r.err);
    if (!qel::e2e::eventually([&] { return qel::e2e::daemon_node_address(m.broker()).has_value(); }, 60s))
      die("the daemon of " + m.name + " did not come up");
  }

  // One timed join by the current code; a code that rotated under it is tried again.
  double join(const Machine& m) {
    for (int tries = 0; tries < 3; ++tries) {
      auto t0 = Clock::now();
      auto r = qel_run(m, {"subnet", "join", "lab", "--code", qel::e2e::code_of(kLabFill)});
      double ms = ms_since(t0);
      if (r.code == 0) return ms;
      if (r.err.find("wrong code") == std::string::npos) die("join on " + m.name + ": " + r.err);
    }
    die("join on " + m.name + ": the code kept rotating");
  }

  void leave(const Machine& m) {
    if (auto r = qel_run(m, {"subnet", "leave", "lab"}); r.code != 0) die("leave: " + r.err);
  }

 private:
  qel::test::TempDir dir_{"qel-lanb"};
  qel::test::EnvGuard env_;
  fs::path own_run_;
  std::deque<Machine> made_;  // references to its machines stay valid
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (::geteuid() != 0) die("run as root: joining is elevated and the namespaces need ip netns");
  std::vector<double> local, across;
  double listed = 0;
  {
    Bench one;
    auto& member = one.machine("member", "", true);
    auto& joiner = one.machine("joiner", "", false);
    one.start(member);
    one.start(joiner);
    for (int i = 0; i < rounds; ++i) {
      local.push_back(one.join(joiner));
      one.leave(joiner);
    }
  }
  {
    qel::e2e::LinkedNamespaces ns;
    if (auto why = ns.make(3); !why.empty()) die("namespaces: " + why);
    Bench lan;
    auto& a = lan.machine("a", ns.names[0], true);
    auto& b = lan.machine("b", ns.names[1], false);
    auto& c = lan.machine("c", ns.names[2], false);
    lan.start(a);
    lan.start(b);
    for (int i = 0; i < rounds; ++i) {
      across.push_back(lan.join(b));
      lan.leave(b);
    }
    (void)lan.join(b);
    if (!qel::e2e::eventually([&] { return nodes_seen(a) == 2 && nodes_seen(b) == 2; }, 120s, 200ms))
      die("A and B never counted each other");
    lan.start(c);
    auto t0 = Clock::now();
    (void)lan.join(c);
    for (const Machine* m : {&a, &b, &c})
      if (!qel::e2e::eventually([&] { return nodes_seen(*m) == 3; }, 180s, 100ms)) die(m->name + " never counted C");
    listed = ms_since(t0);
  }
  std::printf("join by the code alone, median of %d\n", rounds);
  std::printf("  one machine (machine-local directory):        %8.1f ms\n", median(local));
  std::printf("  across a bridged namespace link (multicast DNS): %8.1f ms\n", median(across));
  std::printf("a third node joins until all three members count it: %8.1f ms\n", listed);
  return 0;
}

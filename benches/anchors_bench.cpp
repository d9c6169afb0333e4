// qel against the tools it replaces, each pair measured side by side in one run (the
// two commands take turns, so load on the machine falls on both alike), printing
// qel's median, the anchor's median and their ratio:
//   version  `qel --version` against `tmux -V`, as whole processes
//   spooled  `qel send` to an endpoint that is not up (the message is spooled)
//            against `tmux send-keys` into a pane, as whole processes
//   inject   `qel send` into an idle daemon-hosted shell until the text shows on its
//            terminal, against tmux send-keys + capture-pane polled until it shows
//   memory   the idle daemon and brain (RSS and anonymous memory, both processes
//            summed) with 0 and 10 hosted shells, against a tmux server with 0 and
//            10 sessions
// Run by hand: build/anchors_bench [version|spooled|inject|memory]... [--rounds N]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/local_socket.hpp"

extern char** environ;

namespace {

using namespace qel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using e2e::run;
using e2e::slurp;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs argv to its exit with its streams on the null device; the wall time in ms.
double time_process(const std::vector<std::string>& argv, const std::string& input_file = "/dev/null") {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

void report(const char* what, const std::vector<double>& qel, const std::vector<double>& anchor, const char* unit = "ms") {
  double q = median(qel), t = median(anchor);
  std::printf("%-44s qel %9.2f %s   anchor %9.2f %s   ratio %6.2fx   (n=%zu)\n", what, q, unit, t, unit,
              t > 0 ? q / t : 0.0, qel.size());
  std::fflush(stdout);
}

// A state home of its own, with the daemon and hosted shells it starts swept away after.
class Home {
 public:
  Home() { t.export_env(t.env(), {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"}); }
  ~Home() {
    run({QEL_BINARY, "node", "stop", "--force"});
    t.sweep(1);
  }
  e2e::TempHome t{"qel-anchors-bench"};
};

// A tmux server on its own socket; it goes with this.
class Tmux {
 public:
  explicit Tmux(const fs::path& socket) : sock_(socket.string()) {}
  ~Tmux() { (*this)({"kill-server"}); }
  std::string operator()(std::vector<std::string> rest, bool capture = false) const {
    std::vector<std::string> a = {"tmux", "-S", sock_, "-f", "/dev/null"};
    a.insert(a.end(), rest.begin(), rest.end());
    return run(a, capture);
  }
  std::vector<std::string> argv(std::vector<std::string> rest) const {
    std::vector<std::string> a = {"tmux", "-S", sock_};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  const std::string& socket() const { return sock_; }

 private:
  std::string sock_;
};

void bench_version(int rounds) {
  std::vector<double> q, t;
  for (int i = 0; i < 3; ++i) time_process({QEL_BINARY, "--version"}), time_process({"tmux", "-V"});
  for (int i = 0; i < rounds; ++i) {
    q.push_back(time_process({QEL_BINARY, "--version"}));
    t.push_back(time_process({"tmux", "-V"}));
  }
  report("qel --version vs tmux -V", q, t);
}

void bench_spooled(int rounds) {
  Home home;
  run({QEL_BINARY, "node", "start"});
  e2e::harness_adapter(home.t, "sh", "exec /bin/sh -i\n", true);
  run({QEL_BINARY, "endpoint", "create", "parked"});
  Tmux tmux(home.t.root / "tmux.sock");
  tmux({"new-session", "-d", "-s", "b", "-x", "200", "-y", "24", "/bin/sh"});
  auto input = home.t.root / "message";
  std::ofstream(input) << "hello there\n";
  auto send = std::vector<std::string>{QEL_BINARY, "send", "parked", "--from", "bench"};
  auto keys = tmux.argv({"send-keys", "-t", "b", "-l", "hello there"});
  for (int i = 0; i < 3; ++i) time_process(send, input), time_process(keys);
  std::vector<double> q, t;
  for (int i = 0; i < rounds; ++i) {
    q.push_back(time_process(send, input));
    t.push_back(time_process(keys));
  }
  report("qel send (spooled) vs tmux send-keys", q, t);
}

// A harness endpoint whose session binds itself and then runs an interactive sh.
bool host_shell(const e2e::TempHome& t, const std::string& id) {
  auto src = t.root / "src" / "sh";
  if (!fs::exists(src / "manifest.toml"))
    e2e::harness_adapter(t, "sh", "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind-$QEL_AGENT_ID.log\"\nexec /bin/sh -i\n",
                         true);
  run({QEL_BINARY, "endpoint", "create", id});
  run({QEL_BINARY, "endpoint", "start", id});
  if (!e2e::eventually([&] { return slurp(src / ("bind-" + id + ".log")).find("BOUND:") != std::string::npos; },
                       std::chrono::seconds(20), std::chrono::milliseconds(20)))
    return false;
  std::ofstream(t.home / "vunery" / id / ".idle");
  return true;
}

void bench_inject(int rounds) {
  Home home;
  platform::ignore_sigpipe();
  if (!host_shell(home.t, "bench")) {
    std::printf("inject: the hosted shell did not bind\n");
    return;
  }
  e2e::TerminalWatch term("bench", "bench");
  if (!term.error().empty()) {
    std::printf("inject: %s\n", term.error().c_str());
    return;
  }
  term.seen("$ ", std::chrono::seconds(5));
  Tmux tmux(home.t.root / "tmux.sock");
  tmux({"new-session", "-d", "-s", "b", "-x", "200", "-y", "24", "/bin/sh"});
  auto shows = [&](const std::string& needle, Clock::time_point t0) {
    while (ms_since(t0) < 10000)
      if (tmux({"capture-pane", "-p", "-t", "b"}, true).find(needle) != std::string::npos) return true;
    return false;
  };
  std::vector<double> q, t;
  for (int i = 0; i < rounds + 2; ++i) {
    std::string token = "tok" + std::to_string(i) + "x";
    term.clear();
    auto input = home.t.root / "in";
    std::ofstream(input) << token << "\n";
    auto t0 = Clock::now();
    time_process({QEL_BINARY, "send", "bench", "--from", "bench"}, input.string());
    if (!term.seen(token + "</EVENT>", std::chrono::seconds(10))) {
      std::printf("inject: the text did not appear on the terminal\n");
      return;
    }
    double qm = ms_since(t0);
    term.seen("$ ", std::chrono::seconds(2));

    // The same shape of text as the EVENT that qel types.
    std::string text = "<EVENT type=\"msg\" from=\"bench\">" + token + "</EVENT>";
    auto t1 = Clock::now();
    time_process(tmux.argv({"send-keys", "-t", "b", "-l", text}));
    time_process(tmux.argv({"send-keys", "-t", "b", "Enter"}));
    if (!shows(token + "</EVENT>", t1)) {
      std::printf("inject: the text did not appear in the pane\n");
      return;
    }
    double tm = ms_since(t1);
    tmux({"send-keys", "-t", "b", "clear", "Enter"});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    if (i >= 2) q.push_back(qm), t.push_back(tm);  // the first two warm both up
  }
  report("message into an idle shell until visible", q, t);
}

struct Mem {
  double rss_mb = 0, anon_mb = 0;
};

Mem mem_of(const std::vector<pid_t>& pids) {
  Mem m;
  for (pid_t p : pids) {
    std::ifstream st("/proc/" + std::to_string(p) + "/status");
    std::string k;
    double v;
    while (st >> k) {
      if (k == "VmRSS:" && st >> v) m.rss_mb += v / 1024;
      if (k == "RssAnon:" && st >> v) m.anon_mb += v / 1024;
    }
  }
  return m;
}

std::string cmdline(pid_t p) {
  std::string s = slurp("/proc/" + std::to_string(p) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The daemon's processes (every `daemon run` process and the brain) of this home.
std::vector<pid_t> daemon_pids(const e2e::TempHome& t) {
  std::vector<pid_t> out;
  for (pid_t p : t.processes()) {
    auto c = cmdline(p);
    if (c.find(" daemon run") != std::string::npos || c.find(" daemon brain") != std::string::npos) out.push_back(p);
  }
  return out;
}

pid_t tmux_server(const Tmux& tmux) {
  auto pid = tmux({"display-message", "-p", "#{pid}"}, true);
  return static_cast<pid_t>(std::atoi(pid.c_str()));
}

void bench_memory() {
  Home home;
  platform::ignore_sigpipe();
  run({QEL_BINARY, "node", "start"});
  Tmux tmux(home.t.root / "tmux.sock");
  tmux({"start-server", ";", "set", "-g", "exit-empty", "off", ";", "new-session", "-d", "-s", "s0", "/bin/sh", ";",
        "kill-session", "-t", "s0"});
  auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
  for (int shells : {0, 10}) {
    for (int i = 0; i < shells; ++i) {
      if (!host_shell(home.t, "m" + std::to_string(i))) {
        std::printf("memory: hosted shell %d did not bind\n", i);
        return;
      }
      tmux({"new-session", "-d", "-s", "s" + std::to_string(i + 1), "/bin/sh"});
    }
    settle();
    auto pids = daemon_pids(home.t);
    auto q = mem_of(pids);
    auto t = mem_of({tmux_server(tmux)});
    std::string label = std::to_string(shells) + " shells: RSS, MB (" + std::to_string(pids.size()) + " processes)";
    report(label.c_str(), {q.rss_mb}, {t.rss_mb}, "MB");
    label = std::to_string(shells) + " shells: anonymous, MB";
    report(label.c_str(), {q.anon_mb}, {t.anon_mb}, "MB");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  std::set<std::string> pick;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      pick.insert(a);
  }
  auto want = [&](const char* s) { return pick.empty() || pick.contains(s); };
  if (want("version")) bench_version(rounds * 3);
  if (want("spooled")) bench_spooled(rounds);
  if (want("inject")) bench_inject(rounds);
  if (want("memory")) bench_memory();
}

// qel against the tools it replaces, each pair measured side by side in one run (the
// two commands take turns, so load on the machine falls on both alike), printing
// qel's median, the anchor's median and their ratio:
//   version  `qel --version` against `tmux -V`, as whole processes
//   spooled  `qel send` to an endpoint that is not up (the message is spooled)
//            against `tmux send-keys` into a pane, as whole processes; beside them
//            the same send into a home in memory, whose commit waits on no disk
//   inject   `qel send` into an idle daemon-hosted shell until the text shows on its
//            terminal, against tmux send-keys + capture-pane polled until it shows
//   memory   the idle daemon, its group watcher and the brain (RSS, anonymous memory
//            and PSS, the processes summed) with 0 and 10 hosted shells, against a
//            tmux server with 0 and 10 sessions
//   senders  eight concurrent senders, 2,000 messages into one endpoint, on both of
//            qel's roads (a live listener; a hosted endpoint in mid-turn, where the
//            broker is asked and the message is spooled), against eight concurrent
//            tmux send-keys into one pane: throughput, p50 and p99, and every message
//            found exactly once
//   flat     `qel send` (spooled) with 1 and with 100 endpoints on the node, and with
//            0 and 10,000 messages already queued for the target, against tmux
//            send-keys with 1 and 100 sessions; two nodes side by side, every case
//            taking its turn in each round
//   list     (only when named) `qel endpoint list` with 50 endpoints, daemon up and
//            stopped, against `tmux ls` with 50 sessions; the list with 1,000
//            endpoints; the spooled send with 1,000 endpoints on the node against 1,
//            from no endpoint and then from inside one (its owner, then its session)
//   echo     (only when named) a key typed into a hosted bash through `qel rc` until
//            its echo shows, against the same through `tmux attach`
// Run by hand: build/anchors_bench [version|spooled|inject|memory|senders|flat|list|echo]...
//              [--rounds N] [--messages N]
// With QEL_BENCH_QEL=<path to another qel> the same runs measure that build instead;
// QEL_BENCH_DIR=<dir> makes the state homes there instead of in /tmp.
#include <signal.h>
#include <spawn.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/local_socket.hpp"
#include "store/db/spool.hpp"
#include "store/db/sqlite_conn.hpp"
#include "store/perch/perch.hpp"

extern char** environ;

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::qel_bin;
using bench::ms_since;
using bench::median;
using bench::Pty;
using e2e::run;
using e2e::slurp;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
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

// Where the homes are made: QEL_BENCH_DIR, else /tmp.
fs::path bench_dir() {
  const char* d = std::getenv("QEL_BENCH_DIR");
  return d && *d ? fs::path(d) : fs::path("/tmp");
}

// A state home of its own, with the daemon and hosted shells it starts swept away after.
class Home {
 public:
  explicit Home(const fs::path& parent = bench_dir()) : t("qel-anchors-bench", parent) {
    // Without a home of its own every command would act on the user's.
    if (!t.made()) {
      std::fprintf(stderr, "anchors_bench: cannot make a state home in %s\n", parent.c_str());
      std::exit(1);
    }
    t.export_env(t.env(), {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
  }
  ~Home() {
    run({qel_bin(), "node", "stop", "--force"});
    t.sweep(1);
  }
  e2e::TempHome t;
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

// The daemon looks for stores made since its start once a second; a node that has
// been up for a while has them all in hand.
void settle_stores() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

void bench_version(int rounds) {
  std::vector<double> q, t;
  for (int i = 0; i < 3; ++i) time_process({qel_bin(), "--version"}), time_process({"tmux", "-V"});
  for (int i = 0; i < rounds; ++i) {
    q.push_back(time_process({qel_bin(), "--version"}));
    t.push_back(time_process({"tmux", "-V"}));
  }
  report("qel --version vs tmux -V", q, t);
}

// A harness endpoint whose session binds itself and then runs an interactive sh.
bool host_shell(const e2e::TempHome& t, const std::string& id, const std::string& shell = "sh") {
  auto src = t.root / "src" / shell;
  const std::string exec = shell == "bash" ? "exec /bin/bash --norc --noprofile -i\n" : "exec /bin/sh -i\n";
  if (!fs::exists(src / "manifest.toml"))
    e2e::harness_adapter(t, shell, "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind-$QEL_AGENT_ID.log\"\n" + exec,
                         true);
  if (shell == "sh")
    run({qel_bin(), "endpoint", "create", id});
  else
    run({qel_bin(), "endpoint", "create", id, "--adapter", shell});
  run({qel_bin(), "endpoint", "start", id});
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
    time_process({qel_bin(), "send", "bench", "--from", "bench"}, input.string());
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
  // Pages shared between processes divided among them: the daemon's two processes map
  // the same executable, and RSS counts its pages in both.
  double pss_mb = 0;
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
    std::ifstream roll("/proc/" + std::to_string(p) + "/smaps_rollup");
    while (roll >> k)
      if (k == "Pss:" && roll >> v) {
        m.pss_mb += v / 1024;
        break;
      }
  }
  return m;
}

std::string cmdline(pid_t p) {
  std::string s = slurp("/proc/" + std::to_string(p) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// The daemon's processes (every `daemon run` process, its group watcher and the brain)
// of this home.
std::vector<pid_t> daemon_pids(const e2e::TempHome& t) {
  std::vector<pid_t> out;
  for (pid_t p : t.processes()) {
    auto c = cmdline(p);
    if (c.find(" daemon run") != std::string::npos || c.find(" daemon brain") != std::string::npos ||
        c.starts_with("qel-group-watch"))
      out.push_back(p);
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
  // The docs listener binds a free port, as it does on a machine where its own is free
  // (another daemon on this one may hold it).
  ::setenv("QEL_TEST_EPHEMERAL_ADVISORY_PORTS", "1", 1);
  run({qel_bin(), "node", "start"});
  Tmux tmux(home.t.root / "tmux.sock");
  tmux({"start-server", ";", "set", "-g", "exit-empty", "off", ";", "new-session", "-d", "-s", "s0", "/bin/sh", ";",
        "kill-session", "-t", "s0"});
  // Idle: at least 5 s after the last start, then until the daemon's figures have held
  // still for 3 s (at most 20 s in all).
  auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double last = -1;
    for (int same = 0, i = 0; same < 3 && i < 15; ++i) {
      auto m = mem_of(daemon_pids(home.t));
      same = m.rss_mb + m.anon_mb == last ? same + 1 : 0;
      last = m.rss_mb + m.anon_mb;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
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
    for (pid_t p : pids) {
      auto m = mem_of({p});
      std::printf("  %-40.40s RSS %6.2f MB, anonymous %5.2f MB, PSS %6.2f MB\n", cmdline(p).c_str(), m.rss_mb,
                  m.anon_mb, m.pss_mb);
    }
    std::string label = std::to_string(shells) + " shells: RSS, MB (" + std::to_string(pids.size()) + " processes)";
    report(label.c_str(), {q.rss_mb}, {t.rss_mb}, "MB");
    label = std::to_string(shells) + " shells: anonymous, MB";
    report(label.c_str(), {q.anon_mb}, {t.anon_mb}, "MB");
    label = std::to_string(shells) + " shells: PSS, MB";
    report(label.c_str(), {q.pss_mb}, {t.pss_mb}, "MB");
  }
}


// What many concurrent senders achieved: each send's time and the whole run's.
struct Flow {
  std::vector<double> ms;
  double secs = 0;
  double per_sec() const { return secs > 0 ? static_cast<double>(ms.size()) / secs : 0; }
};

// `senders` threads run message 0..total-1 between them, each taking the next index,
// every message a whole process (`argv(i)` with `input(i)` on its standard input).
Flow flow(int senders, int total, const std::function<std::vector<std::string>(int)>& argv,
          const std::function<std::string(int)>& input) {
  Flow f;
  std::atomic<int> next{0};
  std::mutex mu;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int s = 0; s < senders; ++s)
    ts.emplace_back([&] {
      std::vector<double> mine;
      for (int i; (i = next.fetch_add(1)) < total;) mine.push_back(time_process(argv(i), input(i)));
      std::lock_guard g(mu);
      f.ms.insert(f.ms.end(), mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  f.secs = ms_since(t0) / 1000;
  return f;
}

void report_flow(const char* what, const Flow& q, const Flow& t) {
  std::printf("%-44s qel %7.1f msg/s p50 %6.1f p99 %6.1f ms   anchor %7.1f msg/s p50 %6.1f p99 %6.1f ms   "
              "anchor/qel throughput %5.2fx\n",
              what, q.per_sec(), percentile(q.ms, 0.5), percentile(q.ms, 0.99), t.per_sec(), percentile(t.ms, 0.5),
              percentile(t.ms, 0.99), q.per_sec() > 0 ? t.per_sec() / q.per_sec() : 0.0);
  std::fflush(stdout);
}

std::size_t occurrences(const std::string& text, const std::string& token) {
  std::size_t n = 0;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + token.size())) ++n;
  return n;
}

// How many of the `total` tokens `text` holds exactly once, and how many not at all or
// more than once.
void account(const char* road, const std::string& text, int total, const std::function<std::string(int)>& token) {
  int once = 0, lost = 0, dup = 0;
  for (int i = 0; i < total; ++i) {
    auto n = occurrences(text, token(i));
    if (n == 1) ++once;
    else if (n == 0) ++lost;
    else ++dup;
  }
  std::printf("  %s: %d of %d found exactly once, %d lost, %d duplicated\n", road, once, total, lost, dup);
  std::fflush(stdout);
}

std::string spool_bodies(const std::string& id) {
  std::string all;
  if (auto rows = store::spool::list_undelivered(store::perch::endpoint_dir(id)))
    for (const auto& row : *rows) all += row.body + "\n";
  return all;
}

void bench_senders(int total) {
  constexpr int kSenders = 8;
  Home home;
  platform::ignore_sigpipe();
  if (!host_shell(home.t, "busy")) {
    std::printf("senders: the hosted shell did not bind\n");
    return;
  }
  // Mid-turn: no idle marker, so the broker is asked and the message is spooled.
  fs::remove(home.t.home / "vunery" / "busy" / ".idle");
  run({qel_bin(), "endpoint", "create", "live"});
  auto listener_out = home.t.root / "listener.out";
  auto listener_err = home.t.root / "listener.err";
  platform::SpawnOptions lo = e2e::qel_options({"ready", "live"});
  lo.program = qel_bin();
  platform::Fd out(::open(listener_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::Fd err(::open(listener_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  lo.stdout_fd = out.get();
  lo.stderr_fd = err.get();
  lo.null_stdio = true;
  auto listener = platform::spawn(lo);
  if (!listener ||
      !e2e::eventually([&] { return slurp(listener_err).find("READY:live") != std::string::npos; }, 20s)) {
    std::printf("senders: the listener did not come up\n");
    return;
  }
  auto dir = home.t.root / "msgs";
  fs::create_directories(dir);
  auto token = [](int i) { return "[m" + std::to_string(i) + "]"; };
  for (int i = 0; i < total; ++i) std::ofstream(dir / std::to_string(i)) << "message " << token(i) << "\n";
  auto input = [&](int i) { return (dir / std::to_string(i)).string(); };
  auto to = [](const char* id) {
    return [id](int) { return std::vector<std::string>{qel_bin(), "send", id, "--from", "bench"}; };
  };
  std::ofstream(dir / "warm") << "warming up\n";
  auto warm = (dir / "warm").string();
  for (int i = 0; i < 3; ++i) time_process(to("live")(0), warm), time_process(to("busy")(0), warm);
  settle_stores();

  Tmux tmux(home.t.root / "tmux.sock");
  tmux({"new-session", "-d", "-s", "b", "-x", "200", "-y", "24", "cat >/dev/null"});
  auto keys = [&](int i) {
    return tmux.argv({"send-keys", "-t", "b", "-l", "message " + token(i), ";", "send-keys", "-t", "b", "Enter"});
  };
  auto none = [](int) { return std::string("/dev/null"); };

  Flow live = flow(kSenders, total, to("live"), input);
  Flow anchor1 = flow(kSenders, total, keys, none);
  Flow broker = flow(kSenders, total, to("busy"), input);
  Flow anchor2 = flow(kSenders, total, keys, none);
  report_flow("8 senders to a live listener", live, anchor1);
  e2e::eventually([&] { return occurrences(slurp(listener_out), "[m") >= static_cast<std::size_t>(total); }, 30s);
  account("live listener", slurp(listener_out) + spool_bodies("live"), total, token);
  report_flow("8 senders through the broker (spooled)", broker, anchor2);
  account("broker", spool_bodies("busy"), total, token);
  (void)listener->signal(SIGKILL);
  (void)listener->wait();
}

// Points this process (and what it starts) at `home` until the next call.
void enter(const Home& home) {
  for (const auto& [k, v] : home.t.env()) ::setenv(k.c_str(), v.c_str(), 1);
}

// A node whose endpoints are flat0..flat<n-1> (spooled: none is up) beside a tmux server
// with as many sessions, its home below `parent`.
struct FlatNode {
  explicit FlatNode(int endpoints, const fs::path& parent = bench_dir(), int sessions = -1)
      : home(parent), tmux(home.t.root / "tmux.sock") {
    enter(home);
    run({qel_bin(), "node", "start"});
    e2e::harness_adapter(home.t, "sh", "exec /bin/sh -i\n", true);
    if (sessions < 0) sessions = endpoints;
    for (int i = 0; i < endpoints; ++i) run({qel_bin(), "endpoint", "create", "flat" + std::to_string(i)});
    for (int i = 0; i < sessions; ++i) tmux({"new-session", "-d", "-s", "s" + std::to_string(i), "cat >/dev/null"});
    std::ofstream(input) << "hello there\n";
  }
  ~FlatNode() { enter(home); }  // the home's own end stops its node
  std::vector<std::string> send(const std::string& target) const {
    return {qel_bin(), "send", target, "--from", "bench"};
  }
  std::vector<std::string> keys() const { return tmux.argv({"send-keys", "-t", "s0", "-l", "hello there"}); }
  Home home;
  Tmux tmux;
  std::string input = (home.t.root / "message").string();
};

// One timed command of a round: the home it runs against, what it runs, its input and
// a variable set for it alone.
struct Turn {
  const Home* home;
  std::vector<std::string> argv;
  std::string input = "/dev/null";
  std::optional<std::pair<std::string, std::string>> var{};
};

// The turns taken in rotation, `rounds` times after a few unmeasured rounds; the times
// of each turn, in the turns' order. Every configuration meets the same load. Every
// other round runs the turns backwards, so that each follows each of its neighbours
// as often: a turn taken right after tmux's runs while tmux's server still handles the
// keys it was sent, about 5% slower than the same turn after another, and a fixed
// order put that on one side alone.
std::vector<std::vector<double>> rotate(int rounds, const std::vector<Turn>& turns) {
  std::vector<std::vector<double>> out(turns.size());
  for (int i = -3; i < rounds; ++i) {
    for (std::size_t j = 0; j < turns.size(); ++j) {
      const std::size_t k = (i & 1) ? turns.size() - 1 - j : j;
      enter(*turns[k].home);
      if (turns[k].var) ::setenv(turns[k].var->first.c_str(), turns[k].var->second.c_str(), 1);
      double ms = time_process(turns[k].argv, turns[k].input);
      if (turns[k].var) ::unsetenv(turns[k].var->first.c_str());
      if (i >= 0) out[k].push_back(ms);
    }
    if (i == -1) settle_stores();
  }
  return out;
}

// A writable memory file system for a second home, if the machine has one.
std::optional<fs::path> memory_dir() {
  struct statfs st {};
  if (::statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0)
    return fs::path("/dev/shm");
  return std::nullopt;
}

// The spooled send's commit waits for the disk: its log is synced, which on most
// disks ends in a flush of the device's cache. The same send into a home in memory
// takes its turn beside it, which shows what the rest of the send costs.
void bench_spooled(int rounds) {
  FlatNode disk(1);
  std::optional<FlatNode> memory;
  if (auto dir = memory_dir()) memory.emplace(1, *dir);
  std::vector<Turn> turns = {{&disk.home, disk.send("flat0"), disk.input}, {&disk.home, disk.keys()}};
  if (memory) turns.push_back({&memory->home, memory->send("flat0"), memory->input});
  auto t = rotate(rounds, turns);
  report("qel send (spooled) vs tmux send-keys", t[0], t[1]);
  if (memory) report("the same, its home in memory (no disk sync)", t[2], t[1]);
}

void bench_flat(int rounds) {
  // Two nodes side by side, their sends taken in turns: a node with 1 endpoint and one
  // with 100, and on the latter a target with 10,000 messages queued beside one with
  // none (measured one after the other, machine drift fell on one side alone).
  FlatNode one(1), many(100);
  {
    enter(many.home);
    auto conn = store::spool::open(store::perch::endpoint_dir("flat1"));
    if (!conn || !store::exec(*conn, "BEGIN IMMEDIATE")) {
      std::printf("flat: the spool could not be filled\n");
      return;
    }
    for (int i = 0; i < 10000; ++i)
      (void)store::spool::insert(*conn, "filler", "queued message " + std::to_string(i), store::spool::kWindowDefault,
                                 store::spool::kChannelAny, false);
    (void)store::exec(*conn, "COMMIT");
  }
  auto t = rotate(rounds, {{&one.home, one.send("flat0"), one.input},
                           {&one.home, one.keys()},
                           {&many.home, many.send("flat0"), many.input},
                           {&many.home, many.keys()},
                           {&many.home, many.send("flat1"), many.input}});
  report("send, 1 endpoint (tmux: 1 session)", t[0], t[1]);
  report("send, 100 endpoints (tmux: 100 sessions)", t[2], t[3]);
  report("send, 100 endpoints, 10,000 queued", t[4], t[3]);
  std::printf("%-44s qel %5.2fx   anchor %5.2fx\n", "flatness, 100 endpoints / 1", median(t[2]) / median(t[0]),
              median(t[3]) / median(t[1]));
  std::printf("%-44s qel %5.2fx\n", "flatness, 10,000 queued / none", median(t[4]) / median(t[2]));
  std::fflush(stdout);
}

// One key typed into a hosted bash through `qel rc` until its echo shows on the
// attached terminal, against the same key through `tmux attach` into bash; each round
// types a letter, waits for it, then rubs it out.
void bench_echo(int rounds) {
  Home home;
  platform::ignore_sigpipe();
  if (!host_shell(home.t, "echo", "bash")) {
    std::printf("echo: the hosted shell did not bind\n");
    return;
  }
  Tmux tmux(home.t.root / "tmux.sock");
  tmux({"new-session", "-d", "-s", "b", "-x", "80", "-y", "24", "/bin/bash --norc --noprofile -i"});
  Pty q({qel_bin(), "rc", "echo"});
  Pty t(tmux.argv({"attach", "-t", "b"}));
  if (!q.ok() || !t.ok()) {
    std::printf("echo: no pty\n");
    return;
  }
  q.drain(1500ms);
  t.drain(1500ms);
  std::vector<double> qs, ts;
  auto key = [](Pty& p, char c, std::vector<double>* out) {
    auto t0 = Clock::now();
    p.type(std::string(1, c));
    bool shown = p.until(std::string(1, c), 5000ms);
    double ms = ms_since(t0);
    p.type("\x7f");
    p.drain(50ms);
    if (shown && out) out->push_back(ms);
    return shown;
  };
  for (int i = -3; i < rounds; ++i) {
    const char c = static_cast<char>('a' + (i + 3) % 26);
    auto* qo = i >= 0 ? &qs : nullptr;
    auto* to = i >= 0 ? &ts : nullptr;
    bool ok = (i & 1) ? key(t, c, to) && key(q, c, qo) : key(q, c, qo) && key(t, c, to);
    if (!ok) {
      std::printf("echo: a key was not echoed\n");
      return;
    }
  }
  report("key echo, qel rc vs tmux attach (bash)", qs, ts);
}

// `qel endpoint list` with 50 endpoints, its daemon up and stopped, against `tmux ls`
// with 50 sessions; the list with 1,000 endpoints; and the spooled send with 1,000
// endpoints on the node against the same send with 1.
void bench_list(int rounds) {
  FlatNode one(1), fifty(50), idle(50, bench_dir(), 0), thousand(1000, bench_dir(), 0);
  enter(idle.home);
  run({qel_bin(), "node", "stop"});
  auto list = [](const FlatNode&) { return std::vector<std::string>{qel_bin(), "endpoint", "list"}; };
  auto t = rotate(rounds, {{&fifty.home, list(fifty)},
                           {&fifty.home, fifty.tmux.argv({"ls"})},
                           {&idle.home, list(idle)},
                           {&thousand.home, list(thousand)},
                           {&one.home, one.send("flat0"), one.input},
                           {&thousand.home, thousand.send("flat0"), thousand.input}});
  report("endpoint list, 50 endpoints, daemon up", t[0], t[1]);
  report("endpoint list, 50 endpoints, no daemon", t[2], t[1]);
  report("endpoint list, 1,000 endpoints (vs tmux ls 50)", t[3], t[1]);
  std::printf("%-44s qel %5.2fx\n", "spooled send, 1,000 endpoints / 1", median(t[5]) / median(t[4]));
  std::fflush(stdout);
  // The same send made from inside an endpoint: this process binds flat0 of each node as
  // its own (it is recorded as the owner, so the send finds its caller among the
  // records by its ancestry), then the same with that endpoint's session id given.
  for (const FlatNode* n : {&one, &thousand}) {
    enter(n->home);
    run({qel_bin(), "api", "bind", "flat0", "--set-session-id", "bench-session"});
  }
  const std::pair<std::string, std::string> session{"VUN_SESSION_ID", "bench-session"};
  auto h = rotate(rounds, {{&one.home, one.send("flat0"), one.input},
                           {&thousand.home, thousand.send("flat0"), thousand.input},
                           {&one.home, one.send("flat0"), one.input, session},
                           {&thousand.home, thousand.send("flat0"), thousand.input, session}});
  auto both = [](const char* what, const std::vector<double>& thousand, const std::vector<double>& one) {
    std::printf("%-44s qel %5.2fx   (1,000: %.2f ms, 1: %.2f ms, n=%zu)\n", what, median(thousand) / median(one),
                median(thousand), median(one), one.size());
  };
  both("hosted send (owner recorded), 1,000 / 1", h[1], h[0]);
  both("hosted send (session id), 1,000 / 1", h[3], h[2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30, messages = 2000;
  std::set<std::string> pick;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--messages" && i + 1 < argc)
      messages = std::max(1, std::atoi(argv[++i]));
    else
      pick.insert(a);
  }
  auto want = [&](const char* s) { return pick.empty() || pick.contains(s); };
  if (want("version")) bench_version(rounds * 3);
  if (want("spooled")) bench_spooled(rounds);
  if (want("inject")) bench_inject(rounds);
  if (want("memory")) bench_memory();
  if (want("senders")) bench_senders(messages);
  if (want("flat")) bench_flat(rounds);
  if (pick.contains("list")) bench_list(rounds);
  if (pick.contains("echo")) bench_echo(rounds);
}

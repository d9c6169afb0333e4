// An attached terminal as a person feels it, against ssh on the same loopback, each
// pair taking turns in one run:
//   echo     a key typed into a hosted bash on node B through `qel rc term@nodeB` from
//            node A until its echo shows, against the same key through `ssh -tt` into
//            bash (two real daemons of one machine)
//   output   `cat` of a file of printable lines in that shell until its last line shows
//            on the attached terminal: through `qel rc term` on B itself and through
//            `qel rc term@nodeB` from A, against the same `cat` through ssh; MB/s
// The anchor is an sshd this bench starts on a free loopback port, with a host key and
// an authorized key of its own in the run's temporary directory, and stops at its end.
// Run by hand: build/term_bench [echo] [output] [--rounds N] [--mb N]
// With QEL_BENCH_QEL=<path to another qel> the same runs measure that build's daemons
// and commands instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "platform/local_socket.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::qel_bin;
using bench::ms_since;
using bench::median;
using bench::Pty;

void report(const char* what, const std::vector<double>& qel, const std::vector<double>& anchor, const char* unit) {
  double q = median(qel), t = median(anchor);
  std::printf("%-48s qel %9.2f %s   ssh %9.2f %s   ratio %6.2fx   (n=%zu)\n", what, q, unit, t, unit,
              t > 0 ? q / t : 0.0, qel.size());
  std::fflush(stdout);
}

std::uint16_t free_tcp_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool port_open(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// An sshd of this bench's own: its keys and config in `dir`, on a free loopback port,
// in the foreground as this process's child; stopped by its pid.
class Sshd {
 public:
  explicit Sshd(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (!fs::exists("/usr/sbin/sshd")) {
      error = "no /usr/sbin/sshd (scripts/install-deps installs openssh-server)";
      return;
    }
    // The privilege-separation directory sshd insists on; Debian's service makes it.
    fs::create_directories("/run/sshd");
    for (auto* k : {"host_key", "user_key"})
      e2e::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / k).string()});
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys", fs::copy_options::overwrite_existing);
    port_ = free_tcp_port();
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey "
                                        << (dir_ / "host_key").string() << "\nAuthorizedKeysFile "
                                        << (dir_ / "authorized_keys").string()
                                        << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                           "PermitRootLogin yes\nPrintMotd no\nPrintLastLog no\nUseDNS no\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      std::string cfg = (dir_ / "sshd_config").string(), log = (dir_ / "sshd.log").string();
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", log.c_str(), nullptr);
      ::_exit(127);
    }
    if (!e2e::eventually([&] { return port_open(port_); }, 10s, 20ms)) error = "sshd did not listen: " + e2e::slurp(dir_ / "sshd.log");
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // `ssh -tt` into bash on this server.
  std::vector<std::string> argv() const {
    return {"ssh", "-tt", "-F", "/dev/null", "-i", (dir_ / "user_key").string(), "-p", std::to_string(port_),
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-o", "BatchMode=yes", "root@127.0.0.1", "exec /bin/bash --norc --noprofile -i"};
  }
  std::string error;

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Node B is this process's home, with a hosted bash "term"; node A beside it knows
// "term" on B by its roster snapshot.
struct Mesh {
  e2e::TempHome t{"qel-term-bench"};
  e2e::MeshNode a{"a", "nodeA"}, b{"b", "nodeB"};
  std::string error;

  Mesh() {
    e2e::prepare_home(b, t.home, t.run, e2e::MeshPair::cross_options());
    e2e::prepare_home(a, t.root / "a", t.run, e2e::MeshPair::cross_options());
    a.program = b.program = qel_bin();
    e2e::know_endpoints(a, b, {"term"}, "nodeB");
    t.export_env(b.env(), {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
    if (!a.start(&error) || !b.start(&error)) return;
    auto src = e2e::harness_adapter(
        t, "bash", "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/bash --norc --noprofile -i\n", true);
    e2e::run({qel_bin(), "endpoint", "create", "term", "--adapter", "bash"});
    e2e::run({qel_bin(), "endpoint", "start", "term"});
    if (!e2e::eventually([&] { return e2e::slurp(src / "bind.log").find("BOUND:") != std::string::npos; }, 20s, 20ms))
      error = "the hosted shell did not bind";
  }
  ~Mesh() {
    a.stop();
    b.stop();
    t.sweep(1);
  }
};

// A key typed, its echo awaited, then rubbed out.
bool key(Pty& p, char c, std::vector<double>* out) {
  auto t0 = Clock::now();
  p.type(std::string(1, c));
  bool shown = p.until(std::string(1, c), 5000ms);
  double ms = ms_since(t0);
  p.type("\x7f");
  p.drain(50ms);
  if (shown && out) out->push_back(ms);
  return shown;
}

void bench_echo(Mesh& m, Sshd& sshd, int rounds) {
  Pty q({qel_bin(), "rc", "term@nodeB"}, m.a.env());
  Pty s(sshd.argv(), {});
  if (!q.ok() || !s.ok()) {
    std::printf("echo: no pty\n");
    return;
  }
  q.drain(2000ms);
  s.drain(2000ms);
  std::vector<double> qs, ss;
  for (int i = -3; i < rounds; ++i) {
    const char c = static_cast<char>('a' + (i + 3) % 26);
    auto* qo = i >= 0 ? &qs : nullptr;
    auto* so = i >= 0 ? &ss : nullptr;
    bool ok = (i & 1) ? key(s, c, so) && key(q, c, qo) : key(q, c, qo) && key(s, c, so);
    if (!ok) {
      std::printf("echo: a key was not echoed\n");
      return;
    }
  }
  report("key echo, qel rc x@B vs ssh -tt (bash)", qs, ss, "ms");
}

// A file of `mb` MB of 80-column printable lines whose last line is the marker.
fs::path make_blob(const fs::path& dir, int mb, const std::string& marker) {
  auto path = dir / "blob.txt";
  std::ofstream f(path, std::ios::binary);
  std::mt19937 rng(7);
  std::string line(80, 'x');
  line.back() = '\n';
  const std::size_t lines = static_cast<std::size_t>(mb) * 1000 * 1000 / line.size();
  for (std::size_t i = 0; i < lines; ++i) {
    for (std::size_t j = 0; j + 1 < line.size(); ++j) line[j] = static_cast<char>('!' + rng() % 94);
    f << line;
  }
  f << marker << "\n";
  return path;
}

// MB/s of one `cat` of the blob until its marker shows, then the prompt back.
std::optional<double> cat_once(Pty& p, const fs::path& blob, const std::string& marker, int mb) {
  p.drain(100ms);
  auto t0 = Clock::now();
  p.type("cat " + blob.string() + "\r");
  if (!p.until(marker + "\r\n", 120s)) return std::nullopt;
  double s = ms_since(t0) / 1000.0;
  p.drain(300ms);
  return mb / s;
}

void bench_output(Mesh& m, Sshd& sshd, int rounds, int mb) {
  // Split so that the command's own echo never shows it whole.
  const std::string marker = std::string("QELTERM") + "BENCHEND";
  auto blob = make_blob(m.t.root, mb, marker);
  Pty s(sshd.argv(), {});
  if (!s.ok()) {
    std::printf("output: no pty\n");
    return;
  }
  s.drain(2000ms);
  std::vector<double> lq, rq, ls, rs;
  auto turn = [&](Pty& p, std::vector<double>& out) {
    auto r = cat_once(p, blob, marker, mb);
    if (r) out.push_back(*r);
    return r.has_value();
  };
  // One terminal of qel at a time: each goes (its process killed) before the next attaches.
  auto measure = [&](const std::map<std::string, std::string>& env, const std::string& target,
                     std::vector<double>& qs, std::vector<double>& ss) {
    Pty q({qel_bin(), "rc", target}, env);
    if (!q.ok()) return false;
    q.drain(2000ms);
    for (int i = 0; i < rounds; ++i) {
      bool ok = (i & 1) ? turn(s, ss) && turn(q, qs) : turn(q, qs) && turn(s, ss);
      if (!ok) return false;
    }
    return true;
  };
  if (!measure({}, "term", lq, ls)) {
    std::printf("output: the last line did not show (local)\n");
    return;
  }
  report("output to a viewer, qel rc (local) vs ssh", lq, ls, "MB/s");
  std::this_thread::sleep_for(500ms);
  if (!measure(m.a.env(), "term@nodeB", rq, rs)) {
    std::printf("output: the last line did not show (remote)\n");
    return;
  }
  report("output to a viewer, qel rc x@B vs ssh", rq, rs, "MB/s");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30, mb = 16;
  std::set<std::string> pick;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--mb" && i + 1 < argc)
      mb = std::max(1, std::atoi(argv[++i]));
    else
      pick.insert(a);
  }
  platform::ignore_sigpipe();
  Mesh m;
  if (!m.error.empty()) {
    std::printf("term_bench: %s\n", m.error.c_str());
    return 1;
  }
  Sshd sshd(m.t.root / "sshd");
  if (!sshd.error.empty()) {
    std::printf("term_bench: %s\n", sshd.error.c_str());
    return 1;
  }
  auto want = [&](const char* s) { return pick.empty() || pick.contains(s); };
  if (want("echo")) bench_echo(m, sshd, rounds);
  if (want("output")) bench_output(m, sshd, std::max(1, rounds / 6), mb);
  return 0;
}

// What a subnet that holds many notices costs while nothing happens, for two builds side
// by side: each build's N nodes (10 unless told) in a network namespace of their own, all
// on its loopback, every node's roster listing every other (the pumps dial them all),
// the daemon's own periods. The first node holds `--mb` notices of 1,000,000 bytes each
// (20 unless told), written into its store before it starts; once every node of both
// meshes holds them all and `--settle` seconds have passed, the bench reads for
// `--idle` seconds (600 unless told):
// - the bytes each namespace's loopback carried (every byte one node sent another);
// - the CPU (utime + stime, children reaped included) of every process in each namespace;
// - the brains' and the daemons' anonymous memory at the start and at the end.
// Both meshes run at once, so the machine's load falls on both alike. Everything it made
// (namespaces, homes, daemons) is removed at its end, also on Ctrl+C or SIGTERM. Run by
// hand, as root:
//   build/idle_notices_bench --before /tmp/qel-base/build/qel [--after <qel>, this build's unless given]
//                            [--nodes 10] [--mb 20] [--idle 600] [--settle 60]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/mesh_daemons.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::MeshNode;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Sleeps `d` in slices, ending early once asked to stop.
void idle_for(std::chrono::seconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!g_stop && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200ms);
}

// A store as the first node's daemon finds it: the table every build reads, the notices in it.
void write_notices(const MeshNode& n, int count) {
  const auto path = n.identity() / "notifs.db";
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE IF NOT EXISTS notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, "
      "from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0, "
      "seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0, scope TEXT NOT NULL DEFAULT "
      "'subnet', coalesce_key TEXT, expires_ms INTEGER, to_id TEXT)");
  SQLite::Statement q(db, "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) VALUES (?1, 'ops', "
                          "'agent', 'bench', ?2, ?3)");
  for (int i = 0; i < count; ++i) {
    std::string body(1'000'000, static_cast<char>('a' + i % 26));
    q.bind(1, "bench:" + std::to_string(i));
    q.bind(2, body);
    q.bind(3, static_cast<std::int64_t>(1000 + i));
    q.exec();
    q.reset();
  }
}

// The notices of ops a node holds, read without writing to its store.
long notices_on(const MeshNode& n) {
  try {
    SQLite::Database db((n.identity() / "notifs.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM notifs WHERE subnet = 'ops'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<int> pids_in(const std::string& netns) {
  auto r = qel::e2e::ip({"netns", "pids", netns});
  std::vector<int> out;
  std::istringstream in(r.out);
  for (int p; in >> p;) out.push_back(p);
  return out;
}

// utime + stime of `pid` and of its children it reaped, in clock ticks.
long ticks_of(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 15) return 0;
  return std::stol(f[11]) + std::stol(f[12]) + std::stol(f[13]) + std::stol(f[14]);
}

long anon_kb_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("RssAnon:", 0) == 0) return std::stol(l.substr(8));
  return 0;
}

long lo_tx_bytes(const std::string& netns) {
  auto r = qel::e2e::ip({"-j", "-s", "-n", netns, "link", "show", "lo"});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_array() || j.empty()) return -1;
  return j[0]["stats64"]["tx"].value("bytes", -1L);
}

// `n`'s roster: every other of `all` a member of ops, known by its key alone.
bool introduce_all(const MeshNode& n, const std::vector<MeshNode*>& all) {
  auto r = qel::store::roster::modify_at(n.identity() / "roster.json", [&](qel::store::RosterStore& roster) {
    for (const auto* peer : all) {
      if (peer == &n) continue;
      roster.record_member("ops", peer->id, peer->name, "m-" + peer->name,
                           qel::proto::json::JsonValue(nlohmann::ordered_json{
                               {"id", peer->id}, {"addrs", nlohmann::ordered_json::array()}}),
                           "100", 1);
    }
    return true;
  });
  return r.has_value();
}

std::string kb_text(const std::vector<long>& kb);

struct Mesh {
  std::string label, program, netns;
  std::vector<MeshNode*> nodes;
  long bytes0 = 0, ticks0 = 0;

  long ticks() const {
    long t = 0;
    for (int p : pids_in(netns)) t += ticks_of(p);
    return t;
  }
  std::vector<long> brains_anon_kb() const {
    std::vector<long> out;
    for (auto* n : nodes)
      if (auto pid = n->brain_pid()) out.push_back(anon_kb_of(*pid));
    return out;
  }
  std::vector<long> daemons_anon_kb() const {
    std::vector<long> out;
    for (auto* n : nodes)
      if (n->proc) out.push_back(anon_kb_of(n->proc->pid()));
    return out;
  }
  std::string memory() const {
    return "brains " + kb_text(brains_anon_kb()) + "; daemons " + kb_text(daemons_anon_kb());
  }
  bool holds_all(long count) const {
    for (auto* n : nodes)
      if (notices_on(*n) < count) return false;
    return true;
  }
};

std::string kb_text(const std::vector<long>& kb) {
  long sum = 0, most = 0;
  for (long k : kb) {
    sum += k;
    most = std::max(most, k);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f MB in all, at most %.1f MB one", sum / 1024.0, most / 1024.0);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string before, after = QEL_BINARY;
  int nodes = 10, mb = 20;
  long idle = 600, settle = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--before") before = v;
    else if (k == "--after") after = v;
    else if (k == "--nodes") nodes = std::stoi(v);
    else if (k == "--mb") mb = std::stoi(v);
    else if (k == "--idle") idle = std::stol(v);
    else if (k == "--settle") settle = std::stol(v);
  }
  if (before.empty() || ::geteuid() != 0) {
    std::fprintf(stderr, "usage, as root: %s --before <older qel> [--after <qel>] [--nodes N] [--mb M] [--idle S] [--settle S]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  const std::string tag = "qel-idle-" + std::to_string(::getpid());
  std::vector<Mesh> meshes = {{"before", before, tag + "-before", {}}, {"after", after, tag + "-after", {}}};
  qel::e2e::MeshDaemons fleet({.tag = "qel-idle-notices",
                               .daemon_json = R"({"relay": "disabled"})",
                               .subnet = qel::e2e::ops_subnet(),
                               .mint_keys = true});
  int rc = 0;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    rc = 1;
  };
  for (auto& m : meshes) {
    if (!qel::e2e::ip({"netns", "add", m.netns}).code && !qel::e2e::ip({"-n", m.netns, "link", "set", "lo", "up"}).code) {
      for (int i = 0; i < nodes; ++i) {
        auto& n = fleet.node(m.label + std::to_string(i), m.label + "-node" + std::to_string(i));
        n.netns = m.netns;
        n.program = m.program;
        m.nodes.push_back(&n);
      }
      for (auto* a : m.nodes)
        if (!introduce_all(*a, m.nodes)) fail("cannot write the roster of " + a->name);
      write_notices(*m.nodes[0], mb);
    } else {
      fail("cannot make the namespace " + m.netns);
    }
  }
  std::string why;
  for (auto& m : meshes)
    for (auto* n : m.nodes)
      if (rc == 0 && !g_stop && !n->start(&why)) fail(why);
  std::printf("%d nodes a build, %d notices of 1,000,000 bytes on the first node of each\n", nodes, mb);
  const auto t0 = std::chrono::steady_clock::now();
  while (rc == 0 && !g_stop && !(meshes[0].holds_all(mb) && meshes[1].holds_all(mb))) {
    if (std::chrono::steady_clock::now() - t0 > 20min) fail("the meshes did not converge within 20 minutes");
    idle_for(2s);
  }
  if (rc == 0 && !g_stop) {
    std::printf("every node holds them all after %.0f s; settling %ld s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), settle);
    idle_for(std::chrono::seconds(settle));
    for (auto& m : meshes) {
      m.bytes0 = lo_tx_bytes(m.netns);
      m.ticks0 = m.ticks();
      std::printf("%s: anonymous memory at the start: %s\n", m.label.c_str(), m.memory().c_str());
    }
    idle_for(std::chrono::seconds(idle));
  }
  if (rc == 0 && !g_stop) {
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double bytes[2], cpu[2];
    for (int k = 0; k < 2; ++k) {
      auto& m = meshes[k];
      bytes[k] = static_cast<double>(lo_tx_bytes(m.netns) - m.bytes0);
      cpu[k] = static_cast<double>(m.ticks() - m.ticks0) / hz;
      std::printf("%s (%s): %ld s idle: %.1f MB on the loopback, %.2f CPU-s (%.3f cores); anonymous memory at the "
                  "end: %s\n",
                  m.label.c_str(), m.program.c_str(), idle, bytes[k] / 1e6, cpu[k], cpu[k] / static_cast<double>(idle),
                  m.memory().c_str());
    }
    std::printf("after / before: bytes %.4f%%, CPU %.4f%%\n", bytes[0] > 0 ? 100.0 * bytes[1] / bytes[0] : 0.0,
                cpu[0] > 0 ? 100.0 * cpu[1] / cpu[0] : 0.0);
  }
  fleet.end_all();
  for (auto& m : meshes) (void)qel::e2e::ip({"netns", "del", m.netns});
  return g_stop ? 130 : rc;
}

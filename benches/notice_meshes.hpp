// Two builds' meshes side by side for the notice benches: each build's N nodes in a
// network namespace of their own, all on its loopback, or (`Members::Apart`) each node
// in a namespace of its own on a bridge of its build's, finding the others by multicast
// DNS and a runtime directory of its own; every node's roster listing every other of its
// build (the pumps dial them all), the daemon's own periods; and what the benches read of
// them: the notices each node holds, the bytes the nodes sent each other, the CPU of
// every process of a mesh, the brains' and daemons' anonymous memory. Everything made (namespaces, homes, daemons) goes with `TwoMeshes`; Ctrl+C
// and SIGTERM ask the waits to end.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/mesh_daemons.hpp"

namespace qel::bench::notices {

using namespace std::chrono_literals;
using qel::e2e::MeshNode;

inline std::atomic<bool> g_stop{false};
inline void on_signal(int) { g_stop = true; }
inline void stop_on_signals() {
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
}

// Sleeps `d` in slices, ending early once asked to stop.
inline void idle_for(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!g_stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(200ms, d));
}

// The notices of ops a node holds, read without writing to its store.
inline long notices_on(const MeshNode& n) {
  try {
    SQLite::Database db((n.identity() / "notifs.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM notifs WHERE subnet = 'ops'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

inline std::vector<int> pids_in(const std::string& netns) {
  auto r = qel::e2e::ip({"netns", "pids", netns});
  std::vector<int> out;
  std::istringstream in(r.out);
  for (int p; in >> p;) out.push_back(p);
  return out;
}

// utime + stime of `pid` and of its children it reaped, in clock ticks.
inline long ticks_of(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 15) return 0;
  return std::stol(f[11]) + std::stol(f[12]) + std::stol(f[13]) + std::stol(f[14]);
}

inline long anon_kb_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("RssAnon:", 0) == 0) return std::stol(l.substr(8));
  return 0;
}

inline long tx_bytes(const std::string& netns, const std::string& link) {
  auto r = qel::e2e::ip({"-j", "-s", "-n", netns, "link", "show", link});
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_array() || j.empty()) return -1;
  return j[0]["stats64"]["tx"].value("bytes", -1L);
}
inline long lo_tx_bytes(const std::string& netns) { return tx_bytes(netns, "lo"); }

// `n`'s roster: every other of `all` a member of ops, known by its key alone.
inline bool introduce_all(const MeshNode& n, const std::vector<MeshNode*>& all) {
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

inline long sum_of(const std::vector<long>& v) {
  long s = 0;
  for (long x : v) s += x;
  return s;
}
inline long most_of(const std::vector<long>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

inline std::string kb_text(const std::vector<long>& kb) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f MB in all, at most %.1f MB one", static_cast<double>(sum_of(kb)) / 1024.0,
                static_cast<double>(most_of(kb)) / 1024.0);
  return buf;
}

// Where a mesh's nodes run: all in one namespace, or each in one of its own.
enum class Members { Together, Apart };

struct Mesh {
  std::string label, program, netns;
  std::vector<MeshNode*> nodes;
  long bytes0 = 0, ticks0 = 0;
  std::shared_ptr<qel::e2e::LinkedNamespaces> apart{};  // the nodes' own namespaces, when apart

  std::vector<std::string> namespaces() const { return apart ? apart->names : std::vector<std::string>{netns}; }
  long ticks() const {
    long t = 0;
    for (const auto& ns : namespaces())
      for (int p : pids_in(ns)) t += ticks_of(p);
    return t;
  }
  // What the nodes sent each other: on the loopback they share, or on their own links.
  long bytes() const {
    if (!apart) return lo_tx_bytes(netns);
    long sum = 0;
    for (std::size_t i = 0; i < apart->names.size(); ++i) {
      const long b = tx_bytes(apart->names[i], apart->veths[i]);
      if (b < 0) return -1;
      sum += b;
    }
    return sum;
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

// The build before's mesh and this build's, `nodes` each, made but not started.
class TwoMeshes {
 public:
  TwoMeshes(const std::string& tag, const std::string& before, const std::string& after, int nodes,
            Members where = Members::Together)
      : fleet_({.tag = tag, .daemon_json = R"({"relay": "disabled"})", .subnet = qel::e2e::ops_subnet(),
                .mint_keys = true}) {
    const std::string ns = tag + "-" + std::to_string(::getpid());
    meshes = {{"before", before, ns + "-before", {}}, {"after", after, ns + "-after", {}}};
    for (auto& m : meshes) {
      if (where == Members::Apart) {
        m.apart = std::make_shared<qel::e2e::LinkedNamespaces>();
        if (auto why = m.apart->make(nodes); !why.empty()) {
          fail("cannot make the namespaces of " + m.label + ": " + why);
          continue;
        }
      } else if (qel::e2e::ip({"netns", "add", m.netns}).code ||
                 qel::e2e::ip({"-n", m.netns, "link", "set", "lo", "up"}).code) {
        fail("cannot make the namespace " + m.netns);
        continue;
      } else {
        made_.push_back(m.netns);
      }
      for (int i = 0; i < nodes; ++i) {
        auto& n = fleet_.node(m.label + std::to_string(i), m.label + "-node" + std::to_string(i));
        n.netns = m.apart ? m.apart->names[static_cast<std::size_t>(i)] : m.netns;
        n.program = m.program;
        if (m.apart) own_run_dir(n);
        m.nodes.push_back(&n);
      }
      for (auto* a : m.nodes)
        if (!introduce_all(*a, m.nodes)) fail("cannot write the roster of " + a->name);
    }
  }
  ~TwoMeshes() {
    fleet_.end_all();
    for (const auto& ns : made_) (void)qel::e2e::ip({"netns", "del", ns});
    for (auto& m : meshes) m.apart.reset();
  }
  TwoMeshes(const TwoMeshes&) = delete;
  TwoMeshes& operator=(const TwoMeshes&) = delete;

  qel::e2e::MeshDaemons& fleet() { return fleet_; }
  bool ok() const { return rc == 0 && !g_stop; }
  void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    rc = 1;
  }
  void start_all() {
    std::string why;
    for (auto& m : meshes)
      for (auto* n : m.nodes)
        if (ok() && !n->start(&why)) fail(why);
  }
  // Waits until every node of both meshes holds `count` notices of ops, within `bound`.
  bool await_all(long count, std::chrono::minutes bound) {
    const auto t0 = std::chrono::steady_clock::now();
    while (ok() && !(meshes[0].holds_all(count) && meshes[1].holds_all(count))) {
      if (std::chrono::steady_clock::now() - t0 > bound) fail("the meshes did not converge in time");
      idle_for(1s);
    }
    return ok();
  }
  int exit_code() const { return g_stop ? 130 : rc; }

  std::vector<Mesh> meshes;
  int rc = 0;

 private:
  // `n` apart: a runtime directory of its own (so nothing finds another node by a file),
  // its pipes linked from the shared one this process reaches them by; it finds the
  // others on its link by multicast DNS.
  void own_run_dir(MeshNode& n) {
    n.run = fleet_.run_dir().parent_path() / ("run-" + n.name);
    std::filesystem::create_directories(n.run / "qel-core");
    ::chmod(n.run.c_str(), 0700);
    ::chmod((n.run / "qel-core").c_str(), 0700);
    std::filesystem::create_directories(fleet_.run_dir() / "qel-core");
    ::chmod((fleet_.run_dir() / "qel-core").c_str(), 0700);
    for (const auto& pipe : {n.broker_name(), n.seed_name()})
      std::filesystem::create_symlink(n.run / "qel-core" / pipe, fleet_.run_dir() / "qel-core" / pipe);
    n.lan_discovery = true;
  }

  qel::e2e::MeshDaemons fleet_;
  std::vector<std::string> made_;
};

}  // namespace qel::bench::notices

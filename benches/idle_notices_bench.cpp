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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "notice_meshes.hpp"

namespace {

using namespace qel::bench::notices;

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
  stop_on_signals();

  TwoMeshes two("qel-idle", before, after, nodes);
  auto& meshes = two.meshes;
  if (two.ok())
    for (auto& m : meshes) write_notices(*m.nodes[0], mb);
  two.start_all();
  std::printf("%d nodes a build, %d notices of 1,000,000 bytes on the first node of each\n", nodes, mb);
  const auto t0 = std::chrono::steady_clock::now();
  two.await_all(mb, 20min);
  if (two.ok()) {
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
  if (two.ok()) {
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
  return two.exit_code();
}

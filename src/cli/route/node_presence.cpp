#include "cli/route/node_presence.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/route/unlisted_probe.hpp"
#include "client/daemon_config.hpp"
#include "client/pipe_names.hpp"
#include "client/pump_files.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/clock.hpp"
#include "store/db/probe.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::cli {

namespace {

constexpr std::size_t probe_window = 16;
constexpr auto probe_budget = node_probe_budget;
constexpr std::uint64_t no_run = std::numeric_limits<std::uint64_t>::max();

std::map<std::string, std::uint64_t> read_heard() {
  std::map<std::string, std::uint64_t> out;
  std::ifstream in(net::registry::heard_meta_path(store::perch::identity_dir() / "registry"));
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items())
    if (val.is_number_unsigned()) out[k] = val.get<std::uint64_t>();
  return out;
}

// When the file was last written, in ms since the Unix epoch; none: `no_run`.
std::uint64_t written_ms(const std::filesystem::path& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return no_run;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(t).time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : no_run;
}

// When the running daemon began: the time of its pid file, which it writes as it
// starts. What was heard before that was heard by another run; with no start to go by,
// no hearing is of this run.
std::uint64_t daemon_began_ms() { return written_ms(client::pid_path()); }

// True only when the node's daemon was reached and a stream went through in time.
bool node_presence_probe(const std::string& node, const std::string& subnet) {
  unlisted::ProbeTask task;
  task.kind = unlisted::ProbeKind::Dial;
  task.endpoint = node;
  task.node = wire::ndjson::encode_presence_record(
      wire::net::presence_probe_record(unlisted::presence_label(), "", subnet));
  task.budget = probe_budget;
  task.fallback = 0;
  task.probe = unlisted::dial_probe();
  auto r = unlisted::outer_wait(probe_budget, 0, std::move(task));
  return r && *r == 1;
}

}  // namespace

NodeJudge::NodeJudge(bool daemon_running) : up_(daemon_running) {
  const auto period = static_cast<std::uint64_t>(client::daemon_config::load().registry_pump_period.count());
  fresh_ = 3 * (period ? period : 30'000);
  heard_ = read_heard();
  now_ = platform::clock::now_ms();
  // A node the pump lost is judged by that, not by rows or a hearing from before.
  auto reach = pump_reach();
  unreachable_ = std::move(reach.unreachable);
  began_ = daemon_running ? daemon_began_ms() : no_run;
  // A peer connected to us is reached over that connection, wherever it dialled from;
  // the connections a record of an earlier run names went with that run.
  if (began_ != no_run && written_ms(client::pump::health_path()) >= began_) connected_ = std::move(reach.connected);
}

// A node last heard before this node's daemon began has not answered it yet, however
// recent that was.
NodeState NodeJudge::judge(const std::string& node, const std::string& self, const NodeRows& rows) const {
  if (node == self) return up_ ? NodeState::Online : NodeState::Offline;
  if (unreachable_.count(node)) return NodeState::Offline;
  // A node is offline only once its connection is gone: rows from before its restart may
  // still say Offline while the link brings its new ones.
  if (connected_.count(node)) return NodeState::Online;
  if (rows.rows > 0 && !rows.live_row) return NodeState::Offline;
  if (auto h = heard_.find(node);
      h != heard_.end() && h->second >= began_ && (now_ > h->second ? now_ - h->second : 0) <= fresh_)
    return NodeState::Online;
  return NodeState::Unknown;
}

std::vector<bool> probe_nodes(const std::vector<std::pair<std::string, std::string>>& work) {
  namespace probe = store::registry;
  auto barrier = probe::probe_begin("unlisted.barrier", "sequential_windows_of_per_probe_wall_waits");
  barrier.line("probes=" + std::to_string(work.size()) + " cap=" + std::to_string(probe_window) +
               " budget_ms=" + std::to_string(probe_budget.count()));
  if (work.empty()) {
    barrier.end("outcome=complete wrappers_joined=0 producer=empty_worklist");
    return {};
  }
  std::fputs("Checking remote nodes…\n", stderr);
  if (work.size() > probe_window)
    std::fputs(("Probing " + std::to_string(work.size()) + " nodes in batches of " + std::to_string(probe_window) +
                " — wait may be a small multiple of the probe ceiling.\n")
                   .c_str(),
               stderr);
  std::fflush(stderr);
  std::vector<char> online(work.size(), 0);
  for (std::size_t start = 0, window = 0; start < work.size(); start += probe_window, ++window) {
    const std::size_t end = std::min(work.size(), start + probe_window);
    auto stage = probe::probe_begin("unlisted.window", "wrapper_join_barrier");
    stage.line("window=" + std::to_string(window) + " probes=" + std::to_string(end - start) +
               " prior_wrappers_joined=" + std::to_string(std::min(work.size(), probe_window * window)));
    std::vector<std::thread> threads;
    for (std::size_t i = start; i < end; ++i) {
      try {
        threads.emplace_back([&online, i, node = work[i].first, subnet = work[i].second] {
          online[i] = node_presence_probe(node, subnet) ? 1 : 0;
        });
      } catch (...) {
        threads.emplace_back();  // not started: its node stays offline
      }
    }
    for (std::size_t k = 0; k < threads.size(); ++k) {
      if (threads[k].joinable()) threads[k].join();
      stage.line("index=" + std::to_string(start + k) + " outcome=joined wrappers_joined=" + std::to_string(k + 1));
    }
    stage.end("outcome=complete window=" + std::to_string(window) + " wrappers_joined=" +
              std::to_string(end - start) + " producer_completion=not_implied");
  }
  barrier.end("outcome=complete wrappers_joined=" + std::to_string(work.size()) + " producer_completion=not_implied");
  return {online.begin(), online.end()};
}

NodeRows rows_of(const std::string& node, const SnapshotSet& snaps) {
  NodeRows rows;
  for (const auto& [name, snap] : snaps)
    for (const auto& [id, list] : snap.by_id)
      for (const auto& row : list) {
        if (row.node != node) continue;
        ++rows.rows;
        if (row.status != wire::InstanceStatus::Offline) rows.live_row = true;
      }
  return rows;
}

void mark_judged_offline(SnapshotSet& snaps, const std::optional<std::string>& self, bool daemon_running) {
  const NodeJudge judge(daemon_running);
  const std::string own = self.value_or("");
  std::map<std::pair<std::string, std::string>, NodeRows> seen;  // (subnet, node)
  for (const auto& [subnet, snap] : snaps)
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& row : rows) {
        auto& e = seen[{subnet, row.node}];
        ++e.rows;
        if (row.status != wire::InstanceStatus::Offline) e.live_row = true;
      }
  std::set<std::pair<std::string, std::string>> offline;
  std::vector<std::pair<std::string, std::string>> open;  // (node, subnet)
  for (const auto& [key, rows] : seen) {
    if (key.second == own || !rows.live_row) continue;
    const auto state = judge.judge(key.second, own, rows);
    if (state == NodeState::Offline) offline.insert(key);
    // Without a daemon nothing here can ask: the rows stand as they were heard.
    if (state == NodeState::Unknown && daemon_running) open.emplace_back(key.second, key.first);
  }
  const auto answered = probe_nodes(open);
  for (std::size_t i = 0; i < open.size(); ++i)
    if (!answered[i]) offline.insert({open[i].second, open[i].first});
  if (offline.empty()) return;
  for (auto& [subnet, snap] : snaps)
    for (auto& [id, rows] : snap.by_id)
      for (auto& row : rows)
        if (offline.count({subnet, row.node})) row.status = wire::InstanceStatus::Offline;
}

}  // namespace qel::cli

// `subnet status --nodes`: one row per node of each subnet, judged from the gossiped
// registry and when each node was last heard; the nodes that evidence leaves open are
// dialled through the local daemon, sixteen at a time, each within a fixed budget.
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/core/output.hpp"
#include "cli/route/unlisted_probe.hpp"
#include "client/daemon_config.hpp"
#include "client/pipe_names.hpp"
#include "net/registry/registry.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/clock.hpp"
#include "store/identity/machine_id.hpp"
#include "store/db/probe.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::cli {

namespace {

constexpr std::size_t probe_window = 16;
constexpr auto probe_budget = std::chrono::milliseconds(2500);

enum class NodeState : std::uint8_t { Online, Offline, Unknown };

struct SubnetNodeEntry {
  std::optional<std::string> label;
  std::uint64_t active = 0;  // the rows `endpoint list` shows ONLINE
  std::uint64_t total = 0;
  bool live_row = false;
  std::uint64_t rows = 0;
  NodeState state = NodeState::Unknown;
};
using NodeMap = std::map<std::string, SubnetNodeEntry>;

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

NodeMap node_map(std::string_view subnet, const store::RosterStore& roster, const SnapshotSet& snaps,
                 const std::string& self) {
  NodeMap map;
  auto insert = [&](const std::string& node, std::optional<std::string> label) {
    auto& e = map[node];
    if (!e.label && label && !label->empty()) e.label = std::move(label);
  };
  if (!self.empty()) insert(self, store::identity::machine_label_from_env());
  for (const auto& m : roster.members)
    if (m.subnet == subnet && !roster.is_tombstoned(subnet, m.pubkey_hex)) insert(m.pubkey_hex, m.label);
  if (auto it = snaps.find(std::string(subnet)); it != snaps.end())
    for (const auto& [endpoint, rows] : it->second.by_id)
      for (const auto& row : rows) {
        insert(row.node, row.node_label);
        auto& e = map[row.node];
        // A session at rest (Dormant) runs all the same: the listing shows it ONLINE, and
        // so it counts here.
        const bool running = row.status == wire::InstanceStatus::Active || row.status == wire::InstanceStatus::Dormant;
        if (running && row.bound) ++e.active;
        if (row.status != wire::InstanceStatus::Offline) {
          ++e.total;
          e.live_row = true;
        }
        ++e.rows;
      }
  return map;
}

constexpr std::uint64_t no_run = std::numeric_limits<std::uint64_t>::max();

// When the running daemon began, in ms since the Unix epoch: the time of its pid file,
// which it writes as it starts. What was heard before that was heard by another run;
// with no start to go by, no hearing is of this run.
std::uint64_t daemon_began_ms() {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(client::pid_path(), ec);
  if (ec) return no_run;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(t).time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : no_run;
}

// `began` bounds the hearings that count: a node last heard before this node's daemon
// began has not answered it yet, however recent that was.
void judge(NodeMap& map, const std::string& self, bool self_up, const std::map<std::string, std::uint64_t>& heard,
           std::uint64_t now, std::uint64_t fresh_ms, const std::set<std::string>& unreachable, std::uint64_t began) {
  for (auto& [node, e] : map) {
    if (node == self) {
      // This node is on the mesh only while its daemon runs.
      e.state = self_up ? NodeState::Online : NodeState::Offline;
    } else if (unreachable.count(node) || (e.rows > 0 && !e.live_row)) {
      e.state = NodeState::Offline;
    } else if (auto h = heard.find(node);
               h != heard.end() && h->second >= began && (now > h->second ? now - h->second : 0) <= fresh_ms) {
      e.state = NodeState::Online;
    } else {
      e.state = NodeState::Unknown;
    }
  }
}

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

// The unknown entries of every map, probed in windows, each ending online or offline.
void probe_unknown(std::vector<std::pair<std::string, NodeMap>>& maps) {
  std::vector<std::pair<SubnetNodeEntry*, std::pair<std::string, std::string>>> work;
  for (auto& [subnet, map] : maps)
    for (auto& [node, e] : map)
      if (e.state == NodeState::Unknown) work.push_back({&e, {node, subnet}});
  namespace probe = store::registry;
  auto barrier = probe::probe_begin("unlisted.barrier", "sequential_windows_of_per_probe_wall_waits");
  barrier.line("probes=" + std::to_string(work.size()) + " cap=" + std::to_string(probe_window) +
               " budget_ms=" + std::to_string(probe_budget.count()));
  if (work.empty()) {
    barrier.end("outcome=complete wrappers_joined=0 producer=empty_worklist");
    return;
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
        threads.emplace_back([&online, i, node = work[i].second.first, subnet = work[i].second.second] {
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
  for (std::size_t i = 0; i < work.size(); ++i)
    work[i].first->state = online[i] ? NodeState::Online : NodeState::Offline;
}

std::string block(const std::string& subnet, const NodeMap& map) {
  std::string out = "SUBNET " + shown_text(subnet) + "\n";
  if (map.empty()) return out + "  (no gossip yet — pair another machine, or wait one pump cadence)\n";
  std::vector<std::string> names;
  for (const auto& [node, e] : map) {
    bool shared = false;
    for (const auto& [other, o] : map)
      if (e.label && other != node && o.label == e.label) shared = true;
    names.push_back(listed_node_name(node, e.label, shared));
  }
  std::size_t w = 4;
  for (const auto& n : names) w = std::max(w, shown_width(n));
  out += "  " + shown_padded("NODE", w) + "  STATUS   ENDPOINTS\n";
  std::size_t i = 0;
  for (const auto& [node, e] : map) {
    const std::string_view state = e.state == NodeState::Online ? "online" : "offline";
    out += "  " + shown_padded(names[i++], w) + "  " + shown_padded(state, 7) + "  [" + std::to_string(e.active) + "/" +
           std::to_string(e.total) + "]\n";
  }
  return out;
}

}  // namespace

std::string subnet_node_view(SubnetStatusView& v, const store::RosterStore& roster, const SnapshotSet& snaps,
                             const std::string& self) {
  const auto period = static_cast<std::uint64_t>(client::daemon_config::load().registry_pump_period.count());
  const std::uint64_t fresh = 3 * (period ? period : 30'000);
  const auto heard = read_heard();
  const std::uint64_t now = platform::clock::now_ms();
  // A node the pump lost is judged by that, not by rows or a hearing from before.
  const auto unreachable = unreachable_nodes();
  const std::uint64_t began = v.daemon_running ? daemon_began_ms() : no_run;
  auto known = snaps;
  mark_unreachable(known, unreachable);
  std::vector<std::pair<std::string, NodeMap>> maps;
  for (const auto& r : v.rows) {
    maps.emplace_back(r.name, node_map(r.name, roster, known, self));
    judge(maps.back().second, self, v.daemon_running, heard, now, fresh, unreachable, began);
  }
  probe_unknown(maps);
  std::string text;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto& [subnet, map] = maps[i];
    auto& row = v.rows[i];
    row.with_nodes = true;
    row.node_count = map.size();
    row.endpoint_count = 0;
    for (const auto& [node, e] : map) {
      row.endpoint_count += e.total;
      row.nodes.push_back({node, e.label, e.active, e.total, e.state == NodeState::Online});
    }
    text += block(subnet, map);
  }
  return text;
}

}  // namespace qel::cli

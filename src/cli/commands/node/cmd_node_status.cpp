#include "cli/commands/node/cmd_node_status.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/core/defs.hpp"
#include "cli/core/output.hpp"
#include "cli/core/row_builders.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_config.hpp"
#include "client/daemon_control.hpp"
#include "client/logon_task.hpp"
#include "client/pipe_names.hpp"
#include "client/pump_files.hpp"
#include "platform/fs/fs.hpp"
#include "platform/clock.hpp"
#include "platform/io_error.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "store/db/empty_stores.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

namespace {

using proto::json::JsonValue;
using proto::json::Kind;
using proto::json::make_array;
using proto::json::make_bool;
using proto::json::make_number;
using proto::json::make_object;
using proto::json::make_string;
using proto::json::string_or_null;

std::optional<std::string> broker_version(const NodeStatusInputs& in) {
  if (in.broker_image && *in.broker_image) return (*in.broker_image)->version;
  return std::nullopt;
}

std::optional<std::string> coordinator_version(const NodeStatusInputs& in) {
  if (in.coordinator_image) return *in.coordinator_image;
  return std::nullopt;
}

std::vector<std::string> relays_of(const JsonValue& addr) {
  std::vector<std::string> out;
  if (kind_of(addr) != Kind::Object) return out;
  auto list = member(addr, "addrs");
  if (!list || kind_of(*list) != Kind::Array) return out;
  for (const auto& e : items(*list))
    if (auto r = member(e, "Relay"))
      if (auto text = string_of(*r)) out.push_back(*text);
  return out;
}

std::string pad_bytes(const std::string& s, std::size_t w) {
  std::string out = s;
  while (out.size() < w) out += ' ';
  return out;
}

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<std::uint32_t> parse_recorded_pid(std::string_view text) {
  auto t = proto::text::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> peer_reachability_line(const std::optional<wire::PumpHealth>& health, std::uint64_t now_ms) {
  if (!health) return std::nullopt;
  const auto& h = *health;
  auto reach = client::pump::peer_reachability(h);
  auto ago = [&](const std::optional<std::uint64_t>& t) {
    if (!t) return std::string("never");
    return std::to_string(now_ms > *t ? (now_ms - *t) / 1000 : 0) + "s ago";
  };
  const std::string lasting =
      reach.since_ms ? std::to_string(now_ms > *reach.since_ms ? (now_ms - *reach.since_ms) / 1000 : 0) + "s" : "?";
  const std::uint64_t total = std::max<std::uint64_t>(h.peers_total, h.targets.size());
  // The stage is what the failing peers report, each reason once.
  std::string stage;
  for (const auto& [peer, reason] : reach.failing)
    if (stage.find(reason) == std::string::npos) stage += (stage.empty() ? "" : ", ") + reason;
  if (stage.empty()) stage = "?";
  const std::string k = std::to_string(reach.failing_count), n = std::to_string(total);
  const std::string tail = "; last successful dial: " + ago(h.last_dial_ok_ms) +
                           "; last admitted registry update: " + ago(h.last_registry_admit_ms);
  const std::string connected = "; " + std::to_string(h.live_peers) + "/" + n + " connected";
  using V = client::pump::ReachabilityVerdict;
  switch (reach.verdict) {
    case V::Idle: return std::nullopt;
    case V::Healthy:
      return "peer reachability: healthy (" + std::to_string(h.live_peers) + "/" + n +
             " peers connected; last successful dial " + ago(h.last_dial_ok_ms) + ")";
    case V::Connecting:
      return "peer reachability: connecting (0/" + std::to_string(h.targets.size()) + " peers up yet)";
    case V::Degraded:
      return "peer reachability: DEGRADED — all " + k + "/" + n + " peers failing for " + lasting + " (stage: " + stage +
             ")" + tail;
    case V::DegradedPartial:
      return "peer reachability: DEGRADED (partial) — " + k + " of " + n + " peers unreachable for " + lasting +
             " (stage: " + stage + ")" + connected + tail;
    case V::PeersAbsent:
      return "peer reachability: peers unreachable: " + k + " of " + n + " peers' nodes are offline in the registry, for " +
             lasting + " (stage: " + stage + ")" + connected + tail;
  }
  return std::nullopt;
}

bool node_running(const NodeStatusInputs& in) {
  return in.connected && (in.broker_image.has_value() || in.coordinator_image.has_value() ||
                          in.stall_evicts.has_value() || !in.net_status_failed);
}

namespace {

// The status report as it is written, one line at a time.
struct StatusLines {
  std::string out;
  void line(const std::string& l) { out += l + "\n"; }
};

void daemon_lines(StatusLines& s, const NodeStatusInputs& in, bool running) {
  auto bv = broker_version(in);
  std::optional<std::uint32_t> reported;
  if (bv && in.broker_image && *in.broker_image) reported = (*in.broker_image)->supervisor_pid;
  if (running && bv && reported) {
    s.line("daemon: running (pid " + std::to_string(*reported) + ")");
    if (in.recorded_pid && *in.recorded_pid != *reported)
      s.line("recorded pid " + std::to_string(*in.recorded_pid) + " is stale (daemon.pid)");
  } else if (in.silent) {
    s.line("daemon: not answering — " + *in.silent);
  } else {
    s.line(running ? "daemon: running" : "daemon: not running");
    if (!running && in.connect_refusal) s.line("daemon socket refused: " + *in.connect_refusal);
    if (in.recorded_pid) s.line("daemon.pid records " + std::to_string(*in.recorded_pid) + ", not verified");
  }
  if (in.home_fault) s.line("state home: " + *in.home_fault);
  if (in.config_fault)
    s.line("config: " + *in.config_fault + " — the daemon runs on the defaults; fix or remove it, then restart the daemon");
}

void pump_lines(StatusLines& s, const NodeStatusInputs& in) {
  bool net_up = in.net_status_failed ? true : in.net_status->enabled;
  if (!net_up && in.node_key_fault) {
    // The daemon read the key once at its start and does not try again.
    s.line("connection: no connection — " + *in.node_key_fault +
           "; the network stays off until the key is repaired and the daemon restarted");
    s.line("peer pump: not running (no node identity)");
  } else if (!net_up) {
    s.line("connection: no connection — net endpoint not bound (retrying in background)");
    s.line("peer pump: waiting on network");
  } else if (in.heartbeat_ms) {
    std::uint64_t age = in.now_ms > *in.heartbeat_ms ? in.now_ms - *in.heartbeat_ms : 0;
    std::string secs = std::to_string(age / 1000);
    if (age <= 3 * in.pump_period_ms)
      s.line("peer pump: live (last tick " + secs + "s ago)");
    else
      s.line("peer pump: STALLED (last tick " + secs +
             "s ago — advertising/connecting is not running; restart the daemon)");
    // A peer that is slow or stalled holds only its own feeds: nothing to restart for it.
    if (in.pump_health)
      for (const auto& l : client::pump::lagging_peer_lines(*in.pump_health, in.now_ms, [&](const std::string& id) {
             auto it = in.peer_names.find(id);
             return it != in.peer_names.end() ? it->second : id.substr(0, 12);
           }))
        s.line(l);
  } else {
    s.line("peer pump: no heartbeat recorded");
  }
}

// Which builds the running coordinator and broker are, beside the installed one.
void image_lines(StatusLines& s, const NodeStatusInputs& in) {
  const std::string& own = in.own_version;
  if (auto cv = coordinator_version(in)) {
    if (*cv == own)
      s.line("coordinator image: " + *cv + " (matches installed)");
    else
      s.line("coordinator image: " + *cv + " (running) — installed is " + own +
             "; daemon-coordinated features run " + *cv + " until the coordinator cycles. Load " + own +
             " with `qel node refresh` (hosted terminals and connections keep running).");
  } else {
    s.line("coordinator image: not reported (the running coordinator predates version reporting, or has not "
           "reported yet).");
  }
  auto bv = broker_version(in);
  if (!bv) {
    s.line("broker image: not reported (the running daemon predates version reporting, or could not be queried).");
    return;
  }
  if (*bv == own) {
    s.line("broker image: " + *bv + " (matches installed)");
    return;
  }
  s.line("broker image: " + *bv + " (running) — installed is " + own + "; the network layer keeps running " + *bv +
         " for the life of this daemon.");
  if (!bv->empty() && !runtime::manifest::compare_dotted_versions(*bv, "0.68.0") &&
      runtime::manifest::compare_dotted_versions(own, "0.68.0"))
    s.line("Node-prefixed docs URLs and serve controls are unavailable on the resident network layer. Loading "
           "those routes requires a full daemon restart, which stops hosted sessions; `qel node refresh` does "
           "not replace the network layer.");
}

void subscriber_and_address_lines(StatusLines& s, const NodeStatusInputs& in) {
  if (in.stall_evicts) {
    if (in.stall_evicts->count == 0) {
      s.line("brain subscribers: healthy (none stall-evicted)");
    } else {
      std::string l = "brain subscribers: " + std::to_string(in.stall_evicts->count) + " stall-evicted since boot";
      if (in.stall_evicts->last_ms != 0) l += " (last at " + time_text(in.stall_evicts->last_ms) + ")";
      l += " — a controller was detached because its brain connection stopped draining (suspended or wedged); "
           "control was released so reattach/take could proceed";
      s.line(l);
    }
  }
  if (!in.net_status_failed && kind_of(in.net_status->addr) != Kind::Null) {
    const JsonValue& addr = in.net_status->addr;
    auto relays = relays_of(addr);
    std::size_t total = 0;
    if (auto list = member(addr, "addrs"); list && kind_of(*list) == Kind::Array) total = size_of(*list);
    std::size_t direct = total > relays.size() ? total - relays.size() : 0;
    s.line("this node's address: " +
           (relays.empty() ? std::string("no relay (direct paths only)") : "home relay " + relays.front()) + "; " +
           std::to_string(direct) + " direct path(s) advertised");
  }
}

// What is read from this node's own files, whether or not a daemon runs.
void stored_lines(StatusLines& s, const NodeStatusInputs& in) {
  if (in.managed_by)
    s.line("managed-by: manual — " + *in.managed_by);
  else
    s.line("managed-by: manual (no registered service)");
  if (in.subnet_damage) {
    s.line("subnets: UNKNOWN — SUBNET_DEGRADED: " + *in.subnet_damage +
           " — repair or restore the file; nothing writes over it meanwhile");
  } else if (in.subnets.empty()) {
    s.line("subnets: (none — this node is standalone)");
  } else {
    s.line("subnets:");
    for (const auto& n : in.subnets)
      s.line("  " + n.name + "  nodes=" + std::to_string(n.nodes) + " endpoints=" + std::to_string(n.endpoints));
  }
  if (in.roster_damage)
    s.line("roster: UNKNOWN — ROSTER_DEGRADED: " + *in.roster_damage +
           " — served as empty; repair or restore the file; nothing writes over it meanwhile");
  for (const auto& d : in.store_damage)
    s.line(d.store + ": UNKNOWN — STORE_DEGRADED: " + d.damage + " — " + d.fallback +
           "; repair or restore the file; nothing writes over it meanwhile");
  for (const auto& f : in.empty_stores)
    s.line("emptied store: STORE_EMPTIED: " + store::empty_stores::found_text(f) + " — " + store::empty_stores::kTaken);
  if (in.local.empty()) {
    s.line("local endpoints: (none)");
  } else {
    s.line("local endpoints:");
    for (const auto& p : in.local)
      s.line("  " + pad_bytes(p.id, 28) + " " + pad_bytes(p.endpoint_type, 14) + " ready=" + tf(p.ready) +
             " alive=" + tf(p.alive));
  }
}

}  // namespace

std::string node_status_text(const NodeStatusInputs& in) {
  const bool running = node_running(in);
  StatusLines s;
  daemon_lines(s, in, running);
  if (running) {
    pump_lines(s, in);
    image_lines(s, in);
    subscriber_and_address_lines(s, in);
    if (auto reach = peer_reachability_line(in.pump_health, in.now_ms)) s.line(*reach);
    if (in.project_index) s.line(project_index_line(*in.project_index));
  }
  stored_lines(s, in);
  // Names, paths and causes come from files and peers: shown, never obeyed.
  return proto::oneline::visible_lines(s.out);
}

std::string project_index_line(const client::IndexWriterStats& s) {
  std::string state = s.last_error ? "last cycle FAILED (" + *s.last_error + ") — serving last-known-good"
                      : s.pending_refresh ? std::string("refresh pending")
                                          : std::string("fresh");
  std::string generated =
      s.generated_ms != 0 ? "generated at " + time_text(s.generated_ms) : std::string("never generated");
  return "project index: " + state + " — " + generated + ", " + std::to_string(s.endpoints) + " endpoint(s) / " +
         std::to_string(s.projects) + " project(s), last cycle " + std::to_string(s.last_duration_ms) + "ms (" +
         std::to_string(s.last_cycle.branch_enumerations) + " branch enum, " + std::to_string(s.last_cycle.tree_scans) +
         " tree scan(s), " + std::to_string(s.last_cycle.derivations) + " derivation(s)), " +
         std::to_string(s.stale_reads) + " stale read(s), " + std::to_string(s.repairs) + " repair(s)";
}

std::string node_status_json(const NodeStatusInputs& in) {
  const bool running = node_running(in);
  auto bv = broker_version(in);
  JsonValue j = make_object();
  set(j, "running", make_bool(running));
  if (in.silent) set(j, "not_answering", make_string(*in.silent));
  if (bv && (*in.broker_image)->supervisor_pid)
    set(j, "pid", make_string(std::to_string(*(*in.broker_image)->supervisor_pid)));
  else
    set(j, "pid", JsonValue());
  if (running)
    set(j, "net_up", make_bool(in.net_status_failed ? true : in.net_status->enabled));
  else
    set(j, "net_up", JsonValue());
  set(j, "pump_heartbeat_ms", running && in.heartbeat_ms ? make_number(*in.heartbeat_ms) : JsonValue());
  set(j, "managed_by", JsonValue());
  set(j, "managed_active", JsonValue());
  std::vector<NodeSubnetCountJson> subnets;
  for (const auto& s : in.subnets) subnets.push_back({s.name, s.nodes, s.endpoints});
  set(j, "subnets", json_array(subnets));
  if (in.subnet_damage) set(j, "subnet_store_error", make_string(*in.subnet_damage));
  if (in.roster_damage) set(j, "roster_store_error", make_string(*in.roster_damage));
  if (!in.store_damage.empty()) {
    JsonValue errors = make_object();
    for (const auto& d : in.store_damage) set(errors, d.store, make_string(d.damage));
    set(j, "store_errors", errors);
  }
  if (!in.empty_stores.empty()) {
    JsonValue found = make_array();
    for (const auto& f : in.empty_stores) push(found, make_string(f.string()));
    set(j, "emptied_stores", found);
  }
  if (in.node_key_fault) set(j, "node_key_error", make_string(*in.node_key_fault));
  std::vector<LocalEndpointJson> local;
  for (const auto& p : in.local) local.push_back(local_endpoint_json(p));
  set(j, "local_endpoints", json_array(local));
  if (in.home_fault) set(j, "home_fault", make_string(*in.home_fault));
  if (in.config_fault) set(j, "config_fault", make_string(*in.config_fault));
  if (bv) set(j, "broker_image", make_string(*bv));
  if (running && in.broker_image) set(j, "broker_stale", make_bool(!(bv && *bv == in.own_version)));
  if (auto cv = coordinator_version(in)) {
    set(j, "coordinator_image", make_string(*cv));
    set(j, "coordinator_stale", make_bool(*cv != in.own_version));
  }
  if (in.stall_evicts) {
    set(j, "stall_evict_count", make_number(in.stall_evicts->count));
    set(j, "stall_evict_last_ms", make_number(in.stall_evicts->last_ms));
  }
  if (in.project_index) set(j, "project_index", client::to_json(*in.project_index));
  if (in.pump_health) {
    // Our own writer's text, so it always parses.
    set(j, "peer_health", proto::json::parse_value(wire::write_pump_health(*in.pump_health)).value_or(JsonValue()));
    set(j, "peer_health_verdict",
          make_string(std::string(client::pump::verdict_name(client::pump::peer_reachability(*in.pump_health).verdict))));
  }
  if (!in.net_status_failed && kind_of(in.net_status->addr) != Kind::Null) {
    const JsonValue& addr = in.net_status->addr;
    set(j, "self_addr", addr);
    if (auto relays = relays_of(addr); !relays.empty()) set(j, "home_relay", make_string(relays.front()));
  }
  if (!in.net_status_failed && in.net_status->node_id_hex)
    set(j, "node_id_hex", make_string(*in.net_status->node_id_hex));
  return json_text(j);
}

NodeStatusInputs gather_node_status() {
  NodeStatusInputs in;
  in.own_version = std::string(defs::program_version);
  in.now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count()));
  // A daemon held stopped is told at once; one that only does not answer, after its bound.
  in.silent = client::daemon_silent();
  auto conn = in.silent ? std::unexpected(platform::io_error(platform::IoKind::TimedOut, *in.silent))
                        : client::BrokerClient::cold_start_pump(client::broker_socket_name(), in.now_ms,
                                                                std::chrono::seconds(2), true);
  if (conn) {
    in.connected = true;
    if (auto r = client::broker_image(*conn)) in.broker_image = *r;
    if (auto r = client::net_status(*conn)) {
      in.net_status = *r;
      in.net_status_failed = false;
    }
    if (auto r = client::stall_evicts(*conn); r && *r) in.stall_evicts = **r;
    if (auto r = client::coordinator_image(*conn)) in.coordinator_image = *r;
  } else if (conn.error().is(platform::IoKind::PermissionDenied)) {
    in.connect_refusal = conn.error().text;
  }
  if (in.connected && !node_running(in) && !client::is_running()) in.silent = client::daemon_silent();
  if (auto text = platform::fs::read_state_file(client::pid_path())) in.recorded_pid = parse_recorded_pid(*text);
  in.home_fault = store::perch::home_fault();
  if (!in.home_fault) in.config_fault = client::daemon_config::config_fault();
  in.heartbeat_ms = client::pump::read_heartbeat();
  in.pump_health = client::pump::read_health();
  if (in.pump_health) {
    for (const auto& [peer, since] : in.pump_health->slow) in.peer_names[peer] = node_named_here(peer);
    for (const auto& [peer, stage] : in.pump_health->failing)
      if (client::pump::connection_stands(stage)) in.peer_names[peer] = node_named_here(peer);
  }
  in.project_index = client::load_index_writer_stats();
  in.managed_by = client::logon_task::status();
  in.pump_period_ms = static_cast<std::uint64_t>(client::daemon_config::load().registry_pump_period.count());

  in.subnet_damage = store::subnet::store_damage();
  in.roster_damage = store::roster::damage();
  in.store_damage = store::damaged_stores();
  in.empty_stores = store::empty_stores::recorded();
  in.node_key_fault = store::identity::node_key_fault();
  auto store_rec = store::subnet::load_store();
  if (!store_rec.subnets.empty()) {
    for (const auto& sum : subnet_summaries(store_rec, store::AccessStore{}, store::roster::load(),
                                            read_roster_snapshots(snapshot_dir()), self_node_id_hex(), std::nullopt))
      in.subnets.push_back({sum.name, sum.node_count, sum.endpoint_count});
  }
  in.local = enumerate_perches();
  return in;
}

int cmd_node_status(bool json) {
  auto in = gather_node_status();
  const int code = in.silent ? 1 : 0;
  if (!json) {
    print_stdout(node_status_text(in));
    return code;
  }
  std::string text;
  try {
    text = node_status_json(in);
  } catch (const std::exception& e) {
    proto::oneline::emit(std::string("JSON_ENCODE_FAIL: ") + e.what());
    return 1;
  }
  print_stdout(text + "\n");
  return code;
}

}  // namespace qel::cli

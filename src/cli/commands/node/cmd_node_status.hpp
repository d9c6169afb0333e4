// `qel node status` (and bare `qel node`): the daemon, its network and pump, the
// images it runs, the subnets this node belongs to and the endpoints it hosts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "client/index_writer_stats.hpp"
#include "store/util/store_damage.hpp"
#include "wire/files/daemon_records.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_seal.hpp"

namespace qel::cli {

// What one status run gathered; each absent member is an input that failed or was
// not there.
struct NodeStatusInputs {
  std::uint64_t now_ms = 0;
  bool connected = false;
  // broker-image: none = failed; some(none) = answered with an error.
  std::optional<std::optional<wire::msg::BrokerImageReply>> broker_image;
  std::optional<wire::msg::NetStatusReply> net_status;
  bool net_status_failed = true;
  std::optional<wire::msg::StallEvictsReply> stall_evicts;
  bool stall_evicts_failed = true;
  std::optional<std::optional<std::string>> coordinator_image;  // none = failed
  std::optional<std::uint32_t> recorded_pid;
  // The daemon takes connections and does not answer: what the user is told of it.
  std::optional<std::string> silent;
  // Why the daemon's socket was not used where the home points at one another user holds.
  std::optional<std::string> connect_refusal;
  std::optional<std::uint64_t> heartbeat_ms;
  std::optional<wire::PumpHealth> pump_health;
  // The names the listings give the peers the pump health names, where they are known.
  std::map<std::string, std::string> peer_names;
  std::uint64_t pump_period_ms = 30000;
  struct SubnetRow {
    std::string name;
    std::uint64_t nodes = 1;
    std::uint64_t endpoints = 0;
  };
  std::vector<SubnetRow> subnets;
  // Why node.key cannot be used, when it is there: the daemon then runs without a network.
  std::optional<std::string> node_key_fault;
  // Why subnet.json cannot be read, when it is there and damaged: the subnets are unknown.
  std::optional<std::string> subnet_damage;
  // Why roster.json cannot be read, when it is there and damaged: the daemon serves it as empty.
  std::optional<std::string> roster_damage;
  // The other state files that are there and damaged, each served from its fallback.
  std::vector<store::DamagedStore> store_damage;
  // The SQLite stores the daemon's last start found empty and took as new ones.
  std::vector<std::filesystem::path> empty_stores;
  std::vector<PerchRow> local;
  std::string own_version;
  // Why no daemon can serve this state home (it is not a directory).
  std::optional<std::string> home_fault;
  // Why daemon.json cannot be used as written (the daemon then runs on the defaults).
  std::optional<std::string> config_fault;
  // The project-index writer's statistics, when its file reads.
  std::optional<client::IndexWriterStats> project_index;
  // The at-logon task's description, when one is registered.
  std::optional<std::string> managed_by;
};

// The "project index: ..." line of the writer's statistics.
std::string project_index_line(const client::IndexWriterStats& s);

bool node_running(const NodeStatusInputs& in);
// The "peer reachability: ..." line for the pump's health snapshot; none without one
// or while the pump has nothing to reach.
std::optional<std::string> peer_reachability_line(const std::optional<wire::PumpHealth>& health, std::uint64_t now_ms);
std::string node_status_text(const NodeStatusInputs& in);
std::string node_status_json(const NodeStatusInputs& in);

// The recorded daemon pid: trimmed decimal, an optional leading '+'.
std::optional<std::uint32_t> parse_recorded_pid(std::string_view text);

NodeStatusInputs gather_node_status();
int cmd_node_status(bool json);

}  // namespace qel::cli

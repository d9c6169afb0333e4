// The handlers of the subnet verbs and the pure pieces of their output, for the
// dispatcher and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/subnet/subnet_code.hpp"
#include "cli/core/json_records.hpp"
#include "cli/route/roster_snap.hpp"
#include "store/access/access_records.hpp"
#include "store/trust/subnet_records.hpp"
#include "store/trust/trust_unions.hpp"
#include "wire/files/daemon_records.hpp"

namespace qel::cli {

int cmd_subnet_create(const std::string& name, bool open, bool closed);
int cmd_subnet_show_code(const std::optional<std::string>& name, bool json);
// The show-code document {"subnet","code","otpauth_uri"} of a shown code.
std::string show_code_json(const SubnetCodeOutput& view);
int cmd_subnet_join(const std::optional<std::string>& name, const std::optional<std::string>& code, bool verbose);
std::string ceremony_clock_line(std::uint64_t unix_secs, std::int64_t offset, bool corrected);
int cmd_subnet_leave(const std::string& name);
int cmd_subnet_prune(const std::string& node);
int cmd_subnet_revoke(const std::vector<std::string>& targets, bool force);
int cmd_subnet_attach_detach(const std::string& name, bool detach, bool save);

// ---- status ----
struct SubnetStatusRow {
  std::string name;
  std::optional<std::string> captured;
  std::uint64_t node_count = 1;
  std::uint64_t endpoint_count = 0;
  std::optional<store::Mode> declared_mode;
  std::optional<store::DeclaredSeen> pending;
  bool with_nodes = false;  // the node view filled the counts and `nodes`
  std::vector<SubnetNodeJson> nodes;
};
struct SubnetStatusView {
  std::vector<SubnetStatusRow> rows;
  bool daemon_running = false;
  bool stop_held = false;  // not running, and an operator stop keeps commands from starting it
  // It runs, takes connections and does not answer: what the user is told of it.
  std::optional<std::string> silent;
  bool bare = false;
  bool named = false;
  std::optional<std::string> stall_warning;      // with its line feed
  std::optional<std::string> reachability_line;  // without
  std::optional<std::string> inbound_warning;    // with its line feed
  std::optional<std::string> attachment_damage;  // attachment.json is there and damaged
  std::vector<std::string> revoked_from;         // the shown subnets whose roster tombstones this node
  std::vector<std::string> revoked_judged_by;    // for each, the seed epoch its tombstone is judged by
};
// The node view: fills each row's nodes (probing the nodes the evidence leaves open)
// and gives one text block per subnet.
std::string subnet_node_view(SubnetStatusView& v, const store::RosterStore& roster, const SnapshotSet& snaps,
                             const std::string& self);
int cmd_subnet_status(const std::optional<std::string>& name, bool nodes, bool bare, bool json);
std::vector<SubnetStatusRow> subnet_status_rows(const store::SubnetStore& subnets, const store::AccessStore& access,
                                                const store::RosterStore& roster, const SnapshotSet& snaps,
                                                const std::string& self, const std::optional<std::string>& only);
std::string subnet_status_text(const SubnetStatusView& v);
std::string subnet_status_json(const SubnetStatusView& v, const std::optional<wire::PumpHealth>& health,
                               const store::InboundRecord& inbound);
// Given only when the tick is more than three pump periods old.
std::optional<std::string> pump_stall_warning(std::optional<std::uint64_t> tick_ms, std::uint64_t now_ms,
                                              std::uint64_t period_ms);

// The distinct keys, in roster order, that start with the ASCII-lower-cased query or
// whose label equals it ignoring ASCII case.
std::vector<std::string> matching_identities(const std::vector<store::RosterEntry>& members, std::string_view query);
// Drops the node's rows (and endpoints left without rows) and its label; the number of
// rows and labels removed.
std::uint64_t prune_snapshot(wire::RosterSnapshot& snap, std::string_view node);
// prune_snapshot of each node over every snapshot file, each changed file written back,
// under the files' lock; the number of rows and labels removed.
std::uint64_t prune_snapshot_files(const std::vector<std::string>& nodes);

}  // namespace qel::cli

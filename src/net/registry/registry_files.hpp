// The registry's files under identity/registry, shared by the brain (which owns the
// rows in memory) and the daemon (which repairs a machine that came back under a new
// node id): one "<subnet>.json" per subnet, "heard.meta" (node id -> last heard ms)
// and "repair-evict.meta" (node ids whose rows the brain must drop).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/registry/registry.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net::registry {

using Path = std::filesystem::path;

Path heard_meta_path(const Path& dir);
// The withdrawals this node still carries, one registry feed line each.
Path withdrawn_meta_path(const Path& dir);
Path repair_evict_path(const Path& dir);
Path subnet_file(const Path& dir, std::string_view subnet);

// The only way these files are written: through "<target>.<pid>.<counter>.tmp" and a
// rename retried up to 5 times (pausing 20, 40, 80, 160 ms). Two processes, or a
// subnet and a meta file of one stem, never share a temporary.
platform::fs::IoResult<void> write_atomic(const Path& target, std::string_view bytes);

// Held by every writer of the subnet files across its read and its write ("<dir>.lock"
// beside the directory): the brain's flush, which writes from memory what the subnets
// and roster on disk still allow, and the leave, prune, revoke and rekey repair, which
// change the files on disk. A flush that read the membership before a leave or prune
// therefore writes before their change, never over it.
qel::Result<platform::FileLock, platform::IoError> lock_files(const Path& dir);

std::string heard_text(const std::map<std::string, std::uint64_t>& heard);  // pretty JSON object
std::string node_set_text(const std::set<std::string>& nodes);               // pretty JSON array
// None when the text is not a JSON array of strings.
std::optional<std::set<std::string>> parse_node_set(std::string_view text);

// Takes `node`'s row for the endpoint out of every subnet file under `dir` that holds
// one; how many files were rewritten.
std::size_t drop_node_rows_in(const Path& dir, std::string_view endpoint_id, std::string_view node);

// The nodes, other than `new_node` and `self_node`, whose rows carry both this machine
// label and this machine id, in first-seen order (endpoint ids in key order, rows in
// list order). This node is never superseded by what a peer presents: two nodes may
// share a machine.
std::vector<std::string> find_superseded(const SubnetRegistry& reg, std::string_view label,
                                         std::string_view machine_id, std::string_view new_node,
                                         std::string_view self_node = {});

struct RekeyRecord {
  std::string machine_label;
  std::string machine_id;
  std::string old_node;
  std::string new_node;
  bool operator==(const RekeyRecord&) const = default;
};

// A peer presented (label, machine id) under `new_node`: every other node of the
// subnet's registry file that carries the same machine is tombstoned in `roster`
// (awareness only), its rows leave the file, and it joins repair-evict.meta for the
// brain. An unreadable subnet file changes nothing.
std::vector<RekeyRecord> repair_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                                                std::string_view new_node, std::string_view label,
                                                std::string_view machine_id, const Path& dir,
                                                std::string_view self_node = {});

}  // namespace qel::net::registry

// The closing half of revoking a node from a subnet: once the revoke window of a
// pending rotation has closed, the subnet's seed is replaced so that the revoked
// node's seed no longer proves membership.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qel::brain::pump {

struct RotationPaths {
  std::filesystem::path subnets;   // subnet.json
  std::filesystem::path pending;   // rotation-pending.json
  std::filesystem::path notifs;    // notifs.db
};

// Rotates every subnet whose pending deadline is at or before `now_ms`, in name order,
// writing subnet.json once; a failed write keeps them all pending for the next pass.
// Each log line goes to `log`.
void finish_due_rotations(const RotationPaths& paths, std::uint64_t now_ms,
                          const std::function<void(const std::string&)>& log);

}  // namespace qel::brain::pump

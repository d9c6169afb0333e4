// The peer pump's feed that pulls, from one peer, the branches of the seed repository
// that the peer may exchange with this node.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::wire {

// One subnet of the pass's visibility rule set, with its flag.
struct SyncRule {
  std::string subnet;
  bool flag = false;
};

// What one run may ask of the node and the peer; failures are texts.
struct SyncPullPass {
  // The subnets to test against, and the peer's standing in them.
  std::vector<SyncRule> rules;
  std::function<bool(const std::string& subnet)> peer_is_live_member;
  std::function<bool(const std::string& subnet, bool flag, std::string_view name)> visible;
  // The keys of the first map of the peer's registry entry, when it has one.
  std::function<std::vector<std::string>()> heard_names;
  // Advances the node's epoch counter and returns the new value.
  std::function<qel::Result<std::uint64_t, std::string>()> advance_epoch;
  // Pulls the branches (in order) with the op id and the minter `pump`; returns a
  // description of the pull for the report.
  std::function<qel::Result<std::string, std::string>(const std::vector<std::string>& branches,
                                                        std::uint64_t op_id,
                                                        const std::filesystem::path& repo,
                                                        const std::filesystem::path& scratch)>
      pull;
};

class SyncPullFeed {
 public:
  struct Paths {
    std::filesystem::path context_dir;  // the seed repository is its `.seed.git`
    std::filesystem::path scratch_dir;  // scratch/pump
    std::filesystem::path marker_path;  // identity/sync-pull-now
  };
  using EnsureRepo = std::function<qel::Result<void, std::string>(const std::filesystem::path&)>;
  using ListBranches =
      std::function<qel::Result<std::vector<std::string>, std::string>(const std::filesystem::path&)>;
  using Report = std::function<void(const std::string& peer, const std::string& result)>;

  SyncPullFeed(Paths paths, std::chrono::milliseconds period, EnsureRepo ensure_repo,
               ListBranches list_branches, Report report);

  std::chrono::milliseconds period() const { return period_; }
  // Takes a pending request: deletes the marker and answers whether it was there.
  bool pull_requested() const;
  // The pump's third feed operation; nothing to do for this feed.
  void idle() const {}
  // One pull from the peer; the first failure ends it and nothing is reported.
  qel::Result<void, std::string> run(const SyncPullPass& pass, const std::string& peer) const;

  // Whether a branch name may be exchanged with the peer under the pass's rules.
  static bool branch_visible(const SyncPullPass& pass, std::string_view name);

 private:
  Paths paths_;
  std::chrono::milliseconds period_;
  EnsureRepo ensure_repo_;
  ListBranches list_branches_;
  Report report_;
};

}  // namespace qel::wire

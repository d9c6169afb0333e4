/*
 * Runs one pull of context branches from a peer. It gathers the local branches and the names heard
 * of, keeps those the pass's rules make visible, and pulls them under a newly advanced epoch. The
 * first step to fail ends the run with its error.
 */
#include "wire/mesh/gitsync_feed.hpp"

#include <algorithm>
#include <system_error>

#include "platform/result.hpp"

namespace qel::wire {

SyncPullFeed::SyncPullFeed(Paths paths, std::chrono::milliseconds period, EnsureRepo ensure_repo,
                           ListBranches list_branches, Report report)
    : paths_(std::move(paths)),
      period_(period),
      ensure_repo_(std::move(ensure_repo)),
      list_branches_(std::move(list_branches)),
      report_(std::move(report)) {}

// Removing the marker consumes the request, so several made before one check count once; a missing
// marker gives false.
bool SyncPullFeed::pull_requested() const {
  std::error_code ec;
  return std::filesystem::remove(paths_.marker_path, ec) && !ec;
}

// A "p-" branch needs one live rule. An "a-" branch needs a single rule that is both live and
// shows the name: "a-k1" is asked about as "k1". An unset callback hides the branch.
bool SyncPullFeed::branch_visible(const SyncPullPass& pass, std::string_view name) {
  if (name.size() <= 1) return false;
  auto live = [&](const SyncRule& r) {
    return pass.peer_is_live_member && pass.peer_is_live_member(r.subnet);
  };
  if (name.starts_with("p-"))
    return std::any_of(pass.rules.begin(), pass.rules.end(), live);
  if (name.starts_with("a-")) {
    const std::string_view rest = name.substr(2);
    return std::any_of(pass.rules.begin(), pass.rules.end(), [&](const SyncRule& r) {
      return live(r) && pass.visible && pass.visible(r.subnet, r.flag, rest);
    });
  }
  return false;
}

qel::Result<void, std::string> SyncPullFeed::run(const SyncPullPass& pass,
                                                   const std::string& peer) const {
  const std::filesystem::path repo = paths_.context_dir / ".seed.git";
  if (auto r = ensure_repo_(repo); !r) return std::unexpected(r.error());
  auto listed = list_branches_(repo);
  if (!listed) return std::unexpected(listed.error());

  std::vector<std::string> branches;
  for (auto& b : *listed)
    if (branch_visible(pass, b)) branches.push_back(b);

  std::vector<std::string> heard = pass.heard_names ? pass.heard_names() : std::vector<std::string>{};
  std::sort(heard.begin(), heard.end());
  for (const auto& k : heard) {
    std::string name = "a-" + k;
    // Also drops names heard twice, as accepted ones are already in the list.
    if (std::find(branches.begin(), branches.end(), name) != branches.end()) continue;
    if (branch_visible(pass, name)) branches.push_back(std::move(name));
  }
  if (branches.empty()) return {};

  // Advanced only once there is something to pull; a pull that then fails has still used its
  // epoch.
  auto epoch = pass.advance_epoch();
  if (!epoch) return std::unexpected(epoch.error());
  auto pulled = pass.pull(branches, *epoch, repo, paths_.scratch_dir);
  if (!pulled) return std::unexpected(pulled.error());
  if (report_) report_(peer, *pulled);
  return {};
}

}  // namespace qel::wire

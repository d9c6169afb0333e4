/*
 * Gives the sync feed the git, store and broker operations it needs as callbacks, and runs one
 * pass of it for a peer and a subnet. make_sync_feed binds what stays the same between passes;
 * pull_sync binds what depends on the connection. Conflicts cross the feed as text, joined into
 * lines by the pull callback and split again by the report callback, so the two must keep to one
 * format.
 */
#include "brain/pump/sync_pull_job.hpp"

#include <algorithm>

#include "brain/feeds/registry_host.hpp"
#include "brain/sync/sync.hpp"
#include "proto/oneline.hpp"
#include "store/context/contextstore.hpp"
#include "store/git/git.hpp"
#include "store/perch/perch.hpp"

namespace qel::brain::pump {

namespace fs = std::filesystem;

wire::SyncPullFeed make_sync_feed(std::chrono::milliseconds period) {
  wire::SyncPullFeed::Paths paths{store::perch::tracked_dir(), store::perch::home_dir() / "scratch" / "pump",
                                  store::perch::identity_dir() / "sync-pull-now"};
  auto ensure = [](const fs::path& repo) -> qel::Result<void, std::string> {
    if (auto r = store::git::ensure_bare_repo(repo); !r) return std::unexpected(r.error().text);
    return {};
  };
  auto list = [](const fs::path& repo) -> qel::Result<std::vector<std::string>, std::string> {
    auto r = store::git::list_branches(repo);
    if (!r) return std::unexpected(r.error().text);
    return std::move(*r);
  };
  // The pull hands over its conflicts, one "<branch>:<path>" per line.
  auto report = [](const std::string& peer, const std::string& result) {
    std::size_t at = 0;
    while (at < result.size()) {
      auto nl = result.find('\n', at);
      // A last line without a newline still counts and an empty line is skipped: "a:x\n\nb:y"
      // gives two reports.
      if (nl == std::string::npos) nl = result.size();
      if (nl > at) proto::oneline::emit("SYNC_CONFLICT:" + peer + ":" + result.substr(at, nl - at));
      at = nl + 1;
    }
  };
  return wire::SyncPullFeed(std::move(paths), period, ensure, list, report);
}

qel::Result<void, platform::IoError> pull_sync(const wire::SyncPullFeed& feed, client::BrokerClient& b, std::uint64_t conn_id,
                                               const std::string& peer, const std::string& subnet,
                                               const feeds::RegistryHost& host) {
  auto policy = sync::load_origin_policy();
  // Has to come before visibility_pass, so that the pass is built from this subnet's entries and
  // not from those of other subnets.
  std::erase_if(policy.subnets, [&](const auto& s) { return s.first != subnet; });
  auto pass = sync::visibility_pass(policy, peer, false);
  // The callbacks set here capture arguments and locals by reference, so `pass` must not be run
  // after this call returns. Without a snapshot of the subnet the list of names is empty.
  pass.heard_names = [&]() {
    std::vector<std::string> names;
    if (auto snap = host.subnet_snapshot(subnet))
      for (const auto& [id, rows] : snap->by_id)
        if (std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.node == peer; })) names.push_back(id);
    return names;
  };
  pass.advance_epoch = [] { return store::contextstore::next_epoch(); };
  // The pull callback can return its error only as text, so the typed error is kept here for the
  // caller. A failure that did not come from the pull leaves this empty and is reported as
  // IoKind::Other.
  std::optional<platform::IoError> failure;
  pass.pull = [&](const std::vector<std::string>& branches, std::uint64_t op_id, const fs::path& repo,
                  const fs::path& scratch) -> qel::Result<std::string, std::string> {
    const store::contextstore::ContextStore store{repo.parent_path(), repo};
    auto r = sync::pull_from_peer(b, conn_id, branches, op_id, wire::msg::Minter::Pump, store, scratch);
    if (!r) {
      failure = r.error();
      return std::unexpected(r.error().text);
    }
    std::string entries;
    for (const auto& m : r->merges)
      for (const auto& p : m.conflicts) entries += m.branch + ":" + p + "\n";
    return entries;
  };
  auto ran = feed.run(pass, peer);
  if (!ran) return std::unexpected(failure.value_or(platform::io_error(platform::IoKind::Other, ran.error())));
  return {};
}

}  // namespace qel::brain::pump

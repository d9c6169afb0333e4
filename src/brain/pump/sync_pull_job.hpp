// The pump's sync pull: on its period, or at once when `sync-pull-now` appears, the
// context branches this node may exchange with a peer are pulled from it as one git
// bundle and merged. Files that clash are reported, one SYNC_CONFLICT line each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/mesh/gitsync_feed.hpp"

namespace qel::brain::feeds {
class RegistryHost;
}

namespace qel::brain::pump {

// The feed on this state home: the tracked store's seed repository, scratch/pump,
// identity/sync-pull-now.
wire::SyncPullFeed make_sync_feed(std::chrono::milliseconds period);

// One pull from `peer` for the branches visible to it in `subnet`.
qel::Result<void, platform::IoError> pull_sync(const wire::SyncPullFeed& feed, client::BrokerClient& b, std::uint64_t conn_id,
                                               const std::string& peer, const std::string& subnet,
                                               const feeds::RegistryHost& host);

}  // namespace qel::brain::pump

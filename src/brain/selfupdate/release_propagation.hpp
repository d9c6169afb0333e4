// The peer pump's release task: keeps this node's staged release at least as new as
// what its peers hold, by asking each peer for something newer over the mesh, and
// announces a release it staged. Nothing is applied here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/trust/epoch.hpp"

namespace qel::brain::selfupdate {

using Path = std::filesystem::path;

// The task's state, built once per pump run.
struct ReleaseFeed {
  Path staging;    // releases
  Path key_file;   // identity/release-keys.json
  Path scratch;    // scratch/pump: the temporary files of pulls
  Path perches;    // vunery
  bool announce_off = false;
  // The update notices of a subnet: retiring the stale ones before a pull, and posting
  // the update-staged notice (with its version text) after one staged a release. A
  // notification store that does not open is an I/O error; a failed post is its text.
  std::function<void(std::string_view subnet)> tidy_notices;
  struct AnnounceError {
    bool store_unavailable = false;
    std::string text;
  };
  std::function<qel::Result<void, AnnounceError>(std::string_view subnet, std::string_view version_text)> announce;
};

// The state home's paths, and its notification store for the notices.
ReleaseFeed release_feed_new(bool announce_off = false);

// One pull from the peer on `conn_id` (a member of `subnet`; `peer` names it in the
// log lines). A rejected release is logged and recorded as the last outcome and is not
// an error; an epoch or transfer failure is.
qel::Result<void, platform::IoError> propagate_from_peer(const ReleaseFeed& feed, client::BrokerClient& b,
                                                         store::epoch::EpochCounter& epoch, std::uint64_t conn_id,
                                                         std::string_view subnet, std::string_view peer);

}  // namespace qel::brain::selfupdate

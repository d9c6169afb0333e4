// While the daemon runs it keeps one idle connection open on each of the node's busy
// SQLite stores: the message index, the agent registry and every endpoint's spool.
//
// Every store operation opens and closes a connection of its own. When that connection
// is the store's last, SQLite copies the write-ahead log back into the database, syncs
// it, deletes the log, and the next opener builds the log index anew: several syncs and
// file creations per message. With a connection held here, an operation's close is
// never the last one: a commit costs the sync of its log, and the log is copied back
// once it has grown (SQLite's automatic checkpoint). The held connections never hold a
// transaction, so they hold back no one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"

namespace qel::daemon::store_hold {

inline constexpr std::size_t kMaxHeldSpools = 32;

// The stores of this home worth holding that exist now: the message index, the
// registry, and the kMaxHeldSpools spools written last.
std::vector<std::filesystem::path> stores_to_hold();

// Holds the stores on a thread of `owner` until `stop` or the owner's stop, looking
// again for stores that appeared or went when the directories that hold them change, at
// most once a `period` (every `period` where they cannot be watched). The error: the
// thread would not start.
qel::Result<void, platform::IoError> start(platform::threads::Crew& owner, std::stop_token stop,
                                           std::chrono::milliseconds period = std::chrono::milliseconds(1000));

}  // namespace qel::daemon::store_hold

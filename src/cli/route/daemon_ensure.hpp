// Making sure the node's daemon runs before a command needs it.
#pragma once

#include <expected>
#include <string>

#include "platform/result.hpp"


namespace qel::cli {

// Makes sure the node's daemon runs: the daemon_ensurer in force, else the daemon's own
// start-and-wait.
qel::Result<void, std::string> ensure_daemon();

}  // namespace qel::cli

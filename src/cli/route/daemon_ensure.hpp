// Making sure the node's daemon runs before a command needs it, behind a seam that
// tests fill with their own answer.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace qel::cli::api {

// Test seam: what "make sure the daemon runs" calls; unset is the daemon's own.
using DaemonEnsurer = std::function<std::expected<void, std::string>()>;
void set_daemon_ensurer(DaemonEnsurer f);
// Makes sure the node's daemon runs (through the seam when one is set).
std::expected<void, std::string> ensure_daemon();

}  // namespace qel::cli::api

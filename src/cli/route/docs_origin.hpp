// This node's docs origin: the label that prefixes every node-local web path and the
// docs listener's port, wherever the command line prints a node-prefixed address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"


namespace qel::cli {

struct DocsOrigin {
  std::string label;
  std::uint16_t port = 0;
};

// The running daemon's bound docs port wins; with no daemon the port is computed as
// the daemon would (QEL_DOCS_PORT, daemon.json docs_port, 5474). Failures are
// complete lines.
qel::Result<DocsOrigin, std::string> docs_origin();

// When the running daemon says it has no docs listener: why, as it says it (empty when it
// gives no reason). None when it has one or cannot be asked.
std::optional<std::string> docs_listener_unbound();
// What gives this node an address of its own again, for a daemon without its docs
// listener: "the daemon runs without its docs listener (<why>) — <what to do>".
std::string docs_listener_remedy(std::string_view unbound);

}  // namespace qel::cli

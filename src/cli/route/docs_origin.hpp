// This node's docs origin: the label that prefixes every node-local web path and the
// docs listener's port, wherever the command line prints a node-prefixed address.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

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

}  // namespace qel::cli

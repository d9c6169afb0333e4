// Runs the endpoint group's parsed record through the handler of its subcommand.
#pragma once

#include <optional>

#include "cli/commands/endpoint/defs_endpoint.hpp"

namespace qel::cli {

// None for a subcommand this build has no handler for.
std::optional<int> run_endpoint_command(const std::optional<EndpointCommand>& command, bool json);

}  // namespace qel::cli

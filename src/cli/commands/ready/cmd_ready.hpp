// `qel ready <id>`: makes the calling agent reachable as an endpoint of this node and
// prints every message that reaches it, for the life of the session (or one cycle).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace qel::cli {

// The delivery lines of one message on standard output, flushed.
void print_delivery(std::string_view endpoint, std::string_view sender, std::string_view body);
// One line on standard error, bright blue when colour is forced or on a terminal.
void color_from_force_env(std::string_view text);

int cmd_ready(std::string_view id, bool once, const std::optional<std::string>& anchor);

}  // namespace qel::cli

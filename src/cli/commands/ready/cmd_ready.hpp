// `qel ready <id>`: makes the calling agent reachable as an endpoint of this node and
// prints every message that reaches it, for the life of the session (or one cycle).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/link.hpp"
#include "platform/result.hpp"

namespace qel::cli {

using Delivery = std::pair<std::string, std::string>;  // sender, body

struct PerchBringup {
  live::PerchListener listener;
  std::vector<Delivery> backlog;
};
// The perch directory, its ready marker and info.json, the loopback listener with its
// registered address, and what the spool held.
qel::Result<PerchBringup, std::string> perch_bringup(std::string_view id, const std::optional<std::string>& anchor);
// Marks the spooled messages taken and returns them in spool order.
std::vector<Delivery> drain_spool(const live::PerchListener& listener);
// The delivery lines of one message on standard output, flushed.
void print_delivery(std::string_view endpoint, std::string_view sender, std::string_view body);
// One line on standard error, bright blue when colour is forced or on a terminal.
void color_from_force_env(std::string_view text);

int cmd_ready(std::string_view id, bool once, const std::optional<std::string>& anchor);

}  // namespace qel::cli

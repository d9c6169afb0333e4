// The LAN listener's firewall admission from the command line: observe it, get it
// repaired or removed by the elevated helper (`serve lan-firewall`), and that helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli::lanfw {

// After `serve lan` reports the listener up (bootstrap: it was `--bootstrap`).
void reconcile_lan_admission(const std::optional<std::string>& binder, std::uint16_t port, bool bootstrap);
// After `serve lan --stop`.
void cleanup_lan_admission();
// Relaunches this program elevated as `serve lan-firewall --broker <seed pipe>`.
void request_firewall_helper();
// The elevated helper's body; true means failure.
bool firewall_helper(std::string_view seed_pipe);

}  // namespace qel::cli::lanfw

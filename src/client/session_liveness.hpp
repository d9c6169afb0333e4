// Whether the program a hosted session runs is still there: the root process the
// broker holds in the session's terminal. The broker reaps by it and the command line
// judges a listed session by it; the adapter flag and the age no longer change it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qel::client::broker {

bool client_tree_dead(std::optional<std::uint32_t> pid, bool adapter_non_empty, std::uint64_t age_ms);

// Read at each check.
std::chrono::milliseconds spawn_client_grace();

}  // namespace qel::client::broker

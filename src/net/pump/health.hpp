// The peer pump's health record kept up to date: which peers it aims to reach, which
// of them it holds a connection to, why the others last failed and since when things
// have been failing; and the state of the pump's per-peer sync hook.
//
// The record is the pump thread's own; nothing here locks. Node ids are kept as sets
// in byte order without duplicates (the record's lists are written that way).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wire/files/daemon_records.hpp"

namespace qel::net::pump {

using wire::PumpHealth;

// Replaces `connected` (duplicates collapse) and recounts `live_peers`; the times stay.
void set_connected(PumpHealth& h, std::span<const std::string> peers);
void set_connected_list(PumpHealth& h, std::vector<std::string>&& peers);

// Records the node's failure reason, replaces `connected` from `peers` and refreshes.
// True when the failure is news: the node was not already failing for the same reason.
bool note_failure(PumpHealth& h, const std::string& node, const std::string& reason,
                  std::span<const std::string> peers, std::uint64_t now_ms);

// Replaces `targets`; failures and offline marks of nodes that are no longer targets
// go with them; then refreshes.
void set_targets(PumpHealth& h, std::span<const std::string> targets, std::uint64_t now_ms);

// The targets among `nodes` become `node_offline`, stamped now even when none is left.
void set_node_offline(PumpHealth& h, std::span<const std::string> nodes, std::uint64_t now_ms);

// Recounts `live_peers`; the two "since" times keep the moment their condition began
// and clear as soon as it ends.
void refresh(PumpHealth& h, std::uint64_t now_ms);

// The reason most entries of `failing` carry; among equals the last in byte order;
// "unknown" when nothing fails.
std::string dominant_failure(const PumpHealth& h);

// Where the sync hook works: the context store, its scratch directory and the marker
// that asks for a pull now.
struct SyncHookPaths {
  std::filesystem::path context_dir;
  std::filesystem::path scratch_dir;
  std::filesystem::path marker_path;
};

template <class Shared, class Callback>
struct SyncHookState {
  SyncHookPaths paths;
  std::chrono::milliseconds period{0};
  std::shared_ptr<Shared> shared;
  Callback callback;
};

template <class Shared, class Callback>
SyncHookState<Shared, Callback> sync_hook_state(std::shared_ptr<Shared> shared,
                                                const SyncHookPaths& config,
                                                std::chrono::milliseconds period,
                                                Callback callback) {
  return SyncHookState<Shared, Callback>{config, period, std::move(shared), std::move(callback)};
}

}  // namespace qel::net::pump

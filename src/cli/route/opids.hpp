// Operation ids of the requests the command line sends to other nodes: a counter id
// "<own node id>:cli:<n>" drawn from `cli-ops.json` in the identity directory, and the
// clock ids "fork-<ms>" and "redeem-<ms>".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli::opids {

inline constexpr std::string_view counter_file_name = "cli-ops.json";

struct CounterId {
  std::string text;     // "<node>:cli:<value>"
  std::uint64_t value;  // the new counter value
};

// Reads the counter (missing or unreadable: 0; damaged: 0 and an EPOCH_DEGRADE line),
// writes value + 1 durably before it is used, and formats the id. The error is the
// I/O error of the lock or the write; the largest value cannot be advanced.
qel::Result<CounterId, platform::IoError> draw_counter_id(const std::filesystem::path& identity_dir,
                                                            std::string_view own_node_hex);

std::string fork_id(std::uint64_t now_ms);
std::string redeem_id(std::uint64_t now_ms);

}  // namespace qel::cli::opids

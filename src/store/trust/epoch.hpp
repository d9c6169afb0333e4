// The node epoch: one persistent counter per state home (identity/epoch), raised by
// everything this node says that must supersede what it said before. Reading never
// fails: damaged content reads as 0 and says so on standard error, and the brain later
// jumps the counter past the highest lease the roster holds for this node.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::epoch {

struct EpochCounter {
  std::filesystem::path path;
  std::uint64_t value = 0;
};

EpochCounter load();
EpochCounter read_at(const std::filesystem::path& path);
// Writes value + 1 and only then takes it. At the largest value there is no next one:
// an InvalidData error, nothing written.
qel::Result<std::uint64_t, platform::IoError> next(EpochCounter& c);
// Raises the counter above `observed` when it is not already; true when it wrote.
qel::Result<bool, platform::IoError> fast_forward_past(EpochCounter& c, std::uint64_t observed);
// Decimal digits, no line end, durable, after making the parent directory.
qel::Result<void, platform::IoError> write_value(const std::filesystem::path& path, std::uint64_t value);

}  // namespace qel::store::epoch

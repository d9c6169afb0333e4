// The node epoch: one persistent counter per state home (identity/epoch), raised by
// everything this node says that must supersede what it said before. Reading never
// fails: damaged content reads as 0 and says so on standard error, and the brain later
// jumps the counter past the highest lease the roster holds for this node. The same
// rules serve any counter file: every change of one reads, adds and writes under its
// update lock, since many processes (command line, daemon, brain) draw from it at once.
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
// Under the file's lock, reads it again and writes one past the larger of it and
// `c.value`, and only then takes it: a number is never drawn twice. At the largest value
// there is no next one: an InvalidData error, nothing written.
qel::Result<std::uint64_t, platform::IoError> next(EpochCounter& c);
// next for `count` numbers at once (at least one), with one write: the first of them.
qel::Result<std::uint64_t, platform::IoError> draw(EpochCounter& c, std::uint64_t count);
// Under the lock as next: raises the counter above `observed` when it is not already;
// true when it wrote.
qel::Result<bool, platform::IoError> fast_forward_past(EpochCounter& c, std::uint64_t observed);
// Under the lock as next: raises the counter to `value` when it stands below; never lowers it.
qel::Result<void, platform::IoError> raise_to(const std::filesystem::path& path, std::uint64_t value);
// Decimal digits, no line end, durable, after making the parent directory. No lock: for
// a file no one else draws from at the time.
qel::Result<void, platform::IoError> write_value(const std::filesystem::path& path, std::uint64_t value);

}  // namespace qel::store::epoch

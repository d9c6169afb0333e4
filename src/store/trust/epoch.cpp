/*
 * Hands out increasing numbers from a counter kept as decimal text in a file. Each change except a
 * bare write_value takes the update lock, reads the file again, writes the new value and only then
 * updates the caller's EpochCounter. The value in memory is thus a lower bound that may lag behind
 * the file.
 */
#include "store/trust/epoch.hpp"

#include <algorithm>
#include <limits>

#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/util/util.hpp"

namespace qel::store::epoch {

EpochCounter load() { return read_at(perch::epoch_path()); }

EpochCounter read_at(const std::filesystem::path& path) {
  EpochCounter c{path, 0};
  auto raw = store::read_state(path);
  if (!raw || !proto::text::is_valid_utf8(*raw)) return c;
  // Trimmed first, so a line end after the digits does not make the counter unparsable.
  if (auto v = parse_u64_decimal(proto::text::trim(*raw))) {
    c.value = *v;
    return c;
  }
  // Zero bytes are valid UTF-8, so such a file gets this far. The emptiness test is needed because
  // all_of is true for an empty range.
  const bool husk = !raw->empty() && std::all_of(raw->begin(), raw->end(), [](char ch) { return ch == '\0'; });
  const std::string reason =
      husk ? "NUL husk (" + std::to_string(raw->size()) +
                 " zero bytes) — a hard reset landed inside this file's rename-to-flush window"
           : std::string("unparsable contents");
  proto::oneline::emit("EPOCH_DEGRADE:" + path.string() + ": " + reason +
                       " — counter reads 0 until the fleet-lease fast-forward repairs it");
  return c;
}

qel::Result<void, platform::IoError> write_value(const std::filesystem::path& path, std::uint64_t value) {
  QEL_TRY_VOID(platform::fs::create_dirs(path.parent_path()));
  return write_file_atomic(path, std::to_string(value), true);
}

namespace {

// Another holder may have drawn since `c` was read: the file under the lock is the
// truth, and neither it nor what this holder took before is ever gone back on.
qel::Result<platform::FileLock, platform::IoError> lock_and_reread(EpochCounter& c) {
  // The lock is returned to the caller, who must keep it until the write is done; dropping it
  // earlier would let another process draw the same numbers.
  QEL_TRY(lock, lock_for_update(c.path));
  c.value = std::max(c.value, read_at(c.path).value);
  return lock;
}

}  // namespace

qel::Result<std::uint64_t, platform::IoError> draw(EpochCounter& c, std::uint64_t count) {
  QEL_TRY(lock, lock_and_reread(c));
  // Compared by subtraction, because `c.value + count` could wrap round to a small number.
  if (count == 0 || c.value > std::numeric_limits<std::uint64_t>::max() - count)
    return std::unexpected(platform::io_error(platform::IoKind::InvalidData,
                                              "the counter cannot be advanced past " + std::to_string(c.value)));
  // With 5 in memory, 7 in the file and a count of 3, the reread gives 7, 10 is written and 8 is
  // returned: the caller owns 8, 9 and 10.
  const std::uint64_t last = c.value + count;
  QEL_TRY_VOID(write_value(c.path, last));
  const std::uint64_t first = c.value + 1;
  c.value = last;
  return first;
}

qel::Result<std::uint64_t, platform::IoError> next(EpochCounter& c) { return draw(c, 1); }

qel::Result<bool, platform::IoError> fast_forward_past(EpochCounter& c, std::uint64_t observed) {
  QEL_TRY(lock, lock_and_reread(c));
  if (c.value > observed) return false;
  // An observed 9 gives 10, but at the largest value adding one would wrap to 0, so that value
  // itself is written.
  const std::uint64_t n = observed == std::numeric_limits<std::uint64_t>::max() ? observed : observed + 1;
  QEL_TRY_VOID(write_value(c.path, n));
  proto::oneline::emit("EPOCH_FAST_FORWARD:" + std::to_string(c.value) + "->" + std::to_string(n) +
                       ": our fleet-replicated roster row holds lease " + std::to_string(observed) +
                       " — jumping past it so our own advertisements are admitted again");
  c.value = n;
  return true;
}

qel::Result<void, platform::IoError> raise_to(const std::filesystem::path& path, std::uint64_t value) {
  // Starting from 0 makes the reread yield just what the file holds.
  EpochCounter c{path, 0};
  QEL_TRY(lock, lock_and_reread(c));
  if (c.value >= value) return {};
  return write_value(path, value);
}

}  // namespace qel::store::epoch

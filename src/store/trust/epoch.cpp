#include "store/trust/epoch.hpp"

#include <algorithm>
#include <limits>

#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store::epoch {

EpochCounter load() { return read_at(perch::epoch_path()); }

EpochCounter read_at(const std::filesystem::path& path) {
  EpochCounter c{path, 0};
  auto raw = store::read_state(path);
  if (!raw || !proto::text::is_valid_utf8(*raw)) return c;
  if (auto v = parse_u64_decimal(proto::text::trim(*raw))) {
    c.value = *v;
    return c;
  }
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

qel::Result<std::uint64_t, platform::IoError> next(EpochCounter& c) {
  if (c.value == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(platform::io_error(platform::IoKind::InvalidData,
                                              "the counter cannot be advanced past " + std::to_string(c.value)));
  const std::uint64_t n = c.value + 1;
  QEL_TRY_VOID(write_value(c.path, n));
  c.value = n;
  return n;
}

qel::Result<bool, platform::IoError> fast_forward_past(EpochCounter& c, std::uint64_t observed) {
  if (c.value > observed) return false;
  const std::uint64_t n = observed == std::numeric_limits<std::uint64_t>::max() ? observed : observed + 1;
  QEL_TRY_VOID(write_value(c.path, n));
  proto::oneline::emit("EPOCH_FAST_FORWARD:" + std::to_string(c.value) + "->" + std::to_string(n) +
                       ": our fleet-replicated roster row holds lease " + std::to_string(observed) +
                       " — jumping past it so our own advertisements are admitted again");
  c.value = n;
  return true;
}

}  // namespace qel::store::epoch

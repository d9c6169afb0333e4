// How large a subnet's registry may grow: the bound of its snapshot file, which the
// registry host keeps when it merges rows and every reader takes whole, and the
// bounds of what one endpoint adds to it, kept by the commands that set them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/registry/registry.hpp"
#include "platform/fs/fs.hpp"

namespace qel::net::registry {

// The largest snapshot file of one subnet a node writes, and so the most each of its
// readers takes. Some 28,000 ordinary rows fit.
inline constexpr std::size_t kSnapshotMax = std::size_t{16} << 20;
// The longest endpoint description (`qel endpoint description set`) a node takes and
// advertises: a row stays far below what any node reads as a stream's first line.
inline constexpr std::size_t kDescriptionMax = 4096;
// What a new endpoint's row is given room for at `qel endpoint create`, before its
// description: an ordinary row takes some 600 bytes.
inline constexpr std::size_t kNewRowRoom = 2048;

// The most the row adds to its snapshot's text (its endpoint id's own lines not
// counted); at least what it takes.
std::size_t row_bytes(const Instance& row);
// The most a label adds to its snapshot's text.
std::size_t label_bytes(std::string_view node, const NodeLabel& label);
// The most a string takes quoted in a snapshot.
std::size_t quoted_bytes(std::string_view s);
// The most the snapshot's text takes: at least write_roster_snapshot's size.
std::size_t snapshot_bytes(const SubnetRegistry& reg);

// The room left in one subnet's snapshot while rows are merged into it.
struct Room {
  std::size_t used = 0;
  std::size_t limit = kSnapshotMax;
  std::size_t refused = 0;  // rows and labels not taken for want of room
  static Room of(const SubnetRegistry& reg, std::size_t limit = kSnapshotMax) {
    return Room{snapshot_bytes(reg), limit, 0};
  }
};

// upsert_instance, unless the row would take the snapshot past `room`: then nothing
// changes, the refusal is counted and Upsert::Refused returned. A stale row takes no
// room and is stale, whatever the room.
Upsert upsert_within(SubnetRegistry& reg, std::string_view endpoint_id, Instance row, Room& room);
// apply_label_update within `room` in the same way: false when refused for want of it.
bool label_fits(const SubnetRegistry& reg, std::string_view node, const NodeLabel& label, Room& room);

// A snapshot file's text, read up to kSnapshotMax. A file past it is said once per
// process and path on standard error (the log of a daemon, the words of a command),
// and its error returned: its endpoints are then missing here, never taken as none.
platform::fs::IoResult<std::string> read_snapshot_text(const std::filesystem::path& file);
// What is said of a snapshot file that is past the bound.
std::string too_large_words(const std::filesystem::path& file, std::uintmax_t size);

// The first of `subnets` whose snapshot in `dir` has no room for `wanted` bytes more,
// and about how much it holds; none when each has room. A file past the bound has none.
std::optional<std::pair<std::string, std::size_t>> first_without_room(const std::filesystem::path& dir,
                                                                      const std::vector<std::string>& subnets,
                                                                      std::size_t wanted);

// The words of a command refused because the subnet's snapshot, of `used` bytes, has
// no room for `wanted` more.
std::string registry_full_words(std::string_view subnet, std::size_t used, std::size_t wanted);

// What the registry host's last tick of this node's own endpoints left out of a subnet
// for want of room, and when that tick began to read them (the steady clock, which
// every process of the machine shares): a command that changed an endpoint takes the
// verdict of a tick that began after its change.
struct LeftOut {
  std::string endpoint;
  std::string subnet;
  std::size_t used = 0;
  std::size_t wanted = 0;
  bool operator==(const LeftOut&) const = default;
};
struct TickVerdict {
  std::uint64_t began_ns = 0;
  std::vector<LeftOut> left_out;
  // False when more were left out than the file names (kLeftOutMax).
  bool complete = true;
  // The boot `began_ns` was taken in (platform::proc::boot_id): the steady clock begins
  // again at each boot, so a verdict of another is never taken.
  std::string boot;
  bool operator==(const TickVerdict&) const = default;
};
inline constexpr std::size_t kLeftOutMax = 4096;
// "<dir>/advertised.meta", written by the brain after each tick.
std::filesystem::path verdict_path(const std::filesystem::path& dir);
std::string verdict_text(const TickVerdict& v);
std::optional<TickVerdict> parse_verdict(std::string_view text);
// The verdict of a tick of this boot; none for another's, or one that does not say.
std::optional<TickVerdict> read_verdict(const std::filesystem::path& dir);
std::uint64_t steady_now_ns();

}  // namespace qel::net::registry

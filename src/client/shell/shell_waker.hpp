// The waker records of a shell instance (waker.pid, waker.gaveup) and the kill of a
// whole process tree, shared by the start, close and waker paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace qel::client {

namespace shellboot {

using Path = std::filesystem::path;

struct WakerRecord {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> created;
  bool operator==(const WakerRecord&) const = default;
};

Path waker_pid_path(const Path& dir);
Path waker_gaveup_path(const Path& dir);

std::optional<WakerRecord> read_waker_record(const Path& dir);
void write_waker_record(const Path& dir, std::uint32_t pid);
// Kills the recorded waker's tree when it provably is the waker that was started,
// and retires the record; logs a refusal otherwise.
void kill_recorded_waker(const Path& dir);
void clear_waker_gaveup(const Path& dir);

}  // namespace shellboot

namespace shellhost {
// Kills the process, its descendants and its process group; pid 0 does nothing.
void taskkill_tree(std::uint32_t pid);
}  // namespace shellhost

}  // namespace qel::client

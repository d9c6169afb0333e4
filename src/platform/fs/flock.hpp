// Whole-file locks on dedicated lock files (flock, so that two opens in one process
// exclude each other as they do across processes).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform {

class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens `path` for writing (created when missing, never truncated) and waits for the
  // lock without a time-out. The error is that of the open or of the lock.
  static qel::Result<FileLock, IoError> acquire(const std::filesystem::path& path, Mode mode);
  // As acquire, but gives WouldBlock at once when another holder has it.
  static qel::Result<FileLock, IoError> try_acquire(const std::filesystem::path& path,
                                                      Mode mode);

  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

  bool held() const { return fd_ >= 0 && locked_; }
  // Gives the lock up but keeps the file open (closed by release() or the destructor).
  void unlock();
  // Unlocks and closes.
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd), locked_(true) {}
  int fd_ = -1;
  bool locked_ = false;
};

// The process holding a write record lock (fcntl) over byte `at` of `file`, as the
// kernel's lock table lists it; none when no process this one can see holds one. The
// file is never opened: closing a descriptor of a file drops every record lock the
// caller holds on it. A table that changes while it is read may skip a line, so none is
// said only after a few readings.
std::optional<std::uint32_t> write_lock_holder(const std::filesystem::path& file, std::uint64_t at);
// The same, from the text of /proc/locks and the file's device and inode.
std::optional<std::uint32_t> write_lock_holder_in(std::string_view locks, unsigned dev_major, unsigned dev_minor,
                                                  std::uint64_t inode, std::uint64_t at);

}  // namespace qel::platform

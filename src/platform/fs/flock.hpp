// Whole-file locks on dedicated lock files (flock, so that two opens in one process
// exclude each other as they do across processes).
#pragma once

#include <expected>
#include <filesystem>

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

}  // namespace qel::platform

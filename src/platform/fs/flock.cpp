#include "platform/fs/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/result.hpp"

namespace qel::platform {

namespace {

qel::Result<int, IoError> open_and_lock(const std::filesystem::path& path, FileLock::Mode mode,
                                          bool wait) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(from_errno(errno));
  int op = (mode == FileLock::Mode::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return std::unexpected(from_errno(e));
  }
  return fd;
}

}  // namespace

qel::Result<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  auto fd = open_and_lock(path, mode, true);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

qel::Result<FileLock, IoError> FileLock::try_acquire(const std::filesystem::path& path,
                                                       Mode mode) {
  auto fd = open_and_lock(path, mode, false);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

FileLock::FileLock(FileLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), locked_(std::exchange(o.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::unlock() {
  if (fd_ >= 0 && locked_) {
    (void)::flock(fd_, LOCK_UN);
    locked_ = false;
  }
}

void FileLock::release() {
  unlock();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qel::platform

#include "platform/fs/flock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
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

namespace {

template <class T>
bool number(std::string_view text, T& out, int base = 10) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

}  // namespace

// A line: "<n>: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end|EOF>",
// majors and minors in hex; a waiter's line has "->" after the number.
std::optional<std::uint32_t> write_lock_holder_in(std::string_view locks, unsigned dev_major, unsigned dev_minor,
                                                  std::uint64_t inode, std::uint64_t at) {
  while (!locks.empty()) {
    auto nl = locks.find('\n');
    std::string_view line = locks.substr(0, nl);
    locks.remove_prefix(nl == std::string_view::npos ? locks.size() : nl + 1);
    std::vector<std::string_view> f;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() != 8 || f[1] == "->" || (f[1] != "POSIX" && f[1] != "OFDLCK") || f[3] != "WRITE") continue;
    auto c1 = f[5].find(':'), c2 = f[5].rfind(':');
    if (c1 == c2 || c2 == std::string_view::npos) continue;
    unsigned maj = 0, min = 0;
    std::uint64_t ino = 0, start = 0, end = 0;
    std::int64_t pid = 0;
    if (!number(f[5].substr(0, c1), maj, 16) || !number(f[5].substr(c1 + 1, c2 - c1 - 1), min, 16) ||
        !number(f[5].substr(c2 + 1), ino) || !number(f[4], pid) || !number(f[6], start))
      continue;
    if (f[7] != "EOF" && !number(f[7], end)) continue;
    if (maj != dev_major || min != dev_minor || ino != inode || at < start || (f[7] != "EOF" && at > end)) continue;
    if (pid > 0 && pid <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(pid);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> write_lock_holder(const std::filesystem::path& file, std::uint64_t at) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // The kernel lists the table a page at a time, each page from where the last ended:
  // locks let go meanwhile before the holder's line move it past the next page's start,
  // and the line is skipped. A line that is there shows in one of a few readings; on a
  // loaded machine, where a reading is cut between its pages more often, five were not
  // always enough. A table of one page costs little to read sixteen times; only one of
  // thousands of locks makes the readings slow, and that is where they are needed.
  constexpr int kReadings = 16;
  for (int i = 0; i < kReadings; ++i) {
    auto locks = fs::read_file("/proc/locks");
    if (!locks) return std::nullopt;
    if (auto pid = write_lock_holder_in(*locks, major(st.st_dev), minor(st.st_dev),
                                        static_cast<std::uint64_t>(st.st_ino), at))
      return pid;
  }
  return std::nullopt;
}

}  // namespace qel::platform

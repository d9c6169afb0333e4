#include "platform/fs/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace qel::platform::fs {

namespace {

std::atomic<unsigned long> g_seq{0};

void sync_dir(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

qel::Result<void, IoError> write_secret_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  if (name.empty()) name = "secret";
  auto tmp = path.parent_path() / (name + ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(g_seq++));
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(from_errno(errno));
    auto fail = [&](int err) -> qel::Result<void, IoError> {
      ::unlink(tmp.c_str());
      return std::unexpected(from_errno(err));
    };
    // The mode given to open() is narrowed by the umask, never widened: 0600 holds.
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (n == 0) return fail(EIO);
      off += static_cast<std::size_t>(n);
    }
    while (::fsync(fd.get()) != 0)
      if (errno != EINTR) return fail(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(from_errno(err));
  }
  sync_dir(path);
  return {};
}

qel::Result<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(from_errno(errno));
  return {};
}

}  // namespace qel::platform::fs

#include "platform/fs/fs.hpp"
#include "platform/fs/exec_file.hpp"
#include "platform/fs/open_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <algorithm>
#include <thread>

#include "platform/utf8.hpp"

namespace qel::platform::fs {

namespace {

// A descriptor closed on every path out of a function.
struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the close error (a delayed write error shows up here).
  int close_now() {
    int r = ::close(fd);
    fd = -1;
    return r == 0 ? 0 : errno;
  }
};

int open_retry(const char* p, int flags, mode_t mode = 0666) {
  for (;;) {
    int fd = ::open(p, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) return std::unexpected(io_error(IoKind::WriteZero, "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::atomic<std::uint64_t> g_atomic_seq{0};

int call_hook(const Path& from, const Path& to, int attempt) {
  auto s = ReplaceFaultsScope::current();
  if (!s->rename_hook) return 0;
  return s->rename_hook(from, to, attempt);
}

bool transient_rename_error(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

void fsync_dir_of(const Path& path) {
  Path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  // Some file systems refuse fsync on a directory; the rename has happened either way.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool is_utf8(std::string_view s) { return utf8::is_valid_utf8(s); }

namespace {

// The rest of read_state_file once the file is open; `base`/`rel` only name it in an
// error. With `short_is_end`, a read that returns less than asked is the end (as it is
// for a regular file), which spares the extra read that would return nothing.
IoResult<std::string> read_open_state(int fd, const struct stat& st, const Path& base, std::string_view rel,
                                      std::size_t limit, bool short_is_end) {
  auto too_large = [&] {
    const Path path = rel.empty() ? base : base / rel;
    const std::string bound = limit % (std::size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                                                                   : std::to_string(limit) + " bytes";
    IoError e = io_error(IoKind::InvalidData,
                         path.string() + " is larger than " + bound + ", too large for a state file; not read");
    e.os_code = EFBIG;
    return std::unexpected(std::move(e));
  };
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // The size may grow while we read (or be unknown, as for a pipe): the bound holds anyway.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
    if (short_is_end && static_cast<std::size_t>(n) < sizeof buf) break;
  }
  return out;
}

}  // namespace

namespace {

// What `mode` names when it is not a regular file.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file";
}

}  // namespace

IoResult<std::string> read_state_file(const Path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO or a device in the file's place cannot stall the open
  // (a regular file reads as ever); anything but a regular file is refused unread.
  int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(from_errno(errno));
  ScopedFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    IoError e = io_error(S_ISDIR(st.st_mode) ? IoKind::IsADirectory : IoKind::InvalidInput,
                         path.string() + " is " + kind_of(st.st_mode) + ", not a regular file; not read");
    if (S_ISDIR(st.st_mode)) e.os_code = EISDIR;
    return std::unexpected(std::move(e));
  }
  return read_open_state(fd, st, path, {}, limit, false);
}

IoResult<std::string> read_file(const Path& path) {
  // Whatever the path names is read to its end: a file a user names may be a stream
  // ("/dev/stdin").
  int fd = open_retry(path.c_str(), O_RDONLY);
  if (fd < 0) return std::unexpected(from_errno(errno));
  ScopedFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(from_errno(EISDIR));
  return read_open_state(fd, st, path, {}, std::numeric_limits<std::size_t>::max(), false);
}

void OpenDir::Closer::operator()(void* d) const { ::closedir(static_cast<DIR*>(d)); }

IoResult<OpenDir> OpenDir::open(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(from_errno(errno));
  return OpenDir(dir, d);
}

IoResult<OpenDir> OpenDir::sub(const std::string& rel) const {
  int fd = -1;
  do fd = ::openat(::dirfd(static_cast<DIR*>(dir_.get())), rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(from_errno(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(from_errno(e));
  }
  return OpenDir(path_ / rel, d);
}

std::vector<std::string> OpenDir::subdirs() {
  DIR* d = static_cast<DIR*>(dir_.get());
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // As every listing here: a read that fails ends the listing with what it has.
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

IoResult<std::optional<std::string>> OpenDir::read_state_file_if(const std::string& rel,
                                                               const std::function<bool(std::string_view)>& wanted,
                                                               std::size_t limit) const {
  const int dfd = ::dirfd(static_cast<DIR*>(dir_.get()));
  auto not_regular = [] { return std::unexpected(from_errno(ENOENT)); };
  int fd = -1;
  // Non-blocking, so that a FIFO or a device in the file's place cannot stall the open
  // or the read. Whether it is a regular file is asked only of bytes that are wanted.
  do fd = ::openat(dfd, rel.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ENOENT || ::fstatat(dfd, rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return not_regular();
    return std::unexpected(from_errno(e));
  }
  ScopedFd guard(fd);
  auto regular = [&] {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  };
  const struct stat unknown {};
  auto text = read_open_state(fd, unknown, path_, rel, limit, true);
  if (!text) {
    const int e = text.error().os_code;
    if (e == EISDIR || e == EAGAIN || !regular()) return not_regular();
    return std::unexpected(text.error());
  }
  if (!wanted(*text)) return std::optional<std::string>{};
  if (!regular()) return not_regular();
  return std::optional<std::string>(std::move(*text));
}

bool is_too_large(const IoError& e) { return e.kind == IoKind::InvalidData && e.os_code == EFBIG; }

IoResult<void> write_file(const Path& path, std::string_view bytes) {
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return std::unexpected(from_errno(errno));
  ScopedFd guard(fd);
  if (auto r = write_all(fd, bytes); !r) return r;
  if (int e = guard.close_now()) return std::unexpected(from_errno(e));
  return {};
}

IoResult<void> append_file(const Path& path, std::string_view bytes) {
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return std::unexpected(from_errno(errno));
  ScopedFd guard(fd);
  if (auto r = write_all(fd, bytes); !r) return r;
  if (int e = guard.close_now()) return std::unexpected(from_errno(e));
  return {};
}

IoResult<void> create_dirs(const Path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(from_errno(ec.value()));
  return {};
}

IoResult<void> remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(from_errno(errno));
  return {};
}

bool exists_no_follow(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_dir(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_no_follow(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Writes the temporary (with `mode` when given), then renames it over `path` as `plan`
// says; the temporary is removed on any failure.
IoResult<void> write_through(const Path& path, const Path& tmp, std::string_view bytes, bool durable,
                             std::optional<mode_t> mode, const RenamePlan& plan) {
  {
    int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return std::unexpected(from_errno(errno));
    ScopedFd guard(fd);
    auto fail = [&](IoError e) -> IoResult<void> {
      guard.close_now();
      ::unlink(tmp.c_str());
      return std::unexpected(std::move(e));
    };
    if (mode && ::fchmod(fd, *mode) != 0) return fail(from_errno(errno));
    if (auto r = write_all(fd, bytes); !r) return fail(r.error());
    if (durable) {
      while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(from_errno(errno));
      }
    }
    if (int e = guard.close_now()) {
      ::unlink(tmp.c_str());
      return std::unexpected(from_errno(e));
    }
  }

  int last_err = 0;
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    int err = call_hook(tmp, path, attempt);
    if (err == 0) err = ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      if (durable) fsync_dir_of(path);
      return {};
    }
    last_err = err;
    if (!transient_rename_error(err) || attempt == plan.attempts) break;
    std::this_thread::sleep_for(plan.pause(attempt));
  }
  ::unlink(tmp.c_str());
  return std::unexpected(from_errno(last_err));
}

IoResult<void> write_atomic_impl(const Path& path, std::string_view bytes, bool durable, std::optional<mode_t> mode) {
  const std::uint64_t seq = next_atomic_seq();
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid_utf8(name)) name = "epoch";
  name += ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(seq);
  return write_through(path, path.parent_path() / name, bytes, durable, mode, RenamePlan{});
}

}  // namespace

std::chrono::milliseconds RenamePlan::pause(int attempt) const {
  if (!doubling) return first * attempt;
  return first * (1LL << std::min(attempt - 1, 16));
}

std::uint64_t next_atomic_seq() { return g_atomic_seq.fetch_add(1); }

IoResult<void> write_file_atomic(const Path& path, std::string_view bytes, bool durable) {
  return write_atomic_impl(path, bytes, durable, std::nullopt);
}

IoResult<void> write_executable_atomic(const Path& path, std::string_view bytes) {
  return write_atomic_impl(path, bytes, true, 0755);
}

void remove_tree_quietly(const Path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

IoResult<void> write_file_atomic_via(const Path& path, const Path& tmp, std::string_view bytes,
                                     const RenamePlan& plan) {
  return write_through(path, tmp, bytes, false, std::nullopt, plan);
}

}  // namespace qel::platform::fs

#include "platform/carried_files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fd.hpp"
#include "platform/fs/exec_file.hpp"
#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"

namespace qel::platform::carried {

namespace {

namespace sfs = std::filesystem;

std::span<const File> g_files;
sfs::path (*g_fallback)() = nullptr;
void (*g_note)(std::string_view) = nullptr;

const File* find(std::string_view name) {
  for (const File& f : g_files)
    if (f.name == name) return &f;
  return nullptr;
}

std::string_view text_of(std::span<const unsigned char> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A file written whole has the carried size; one cut short by a crash is written again.
bool holds(const sfs::path& p, const File& f) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == f.bytes.size();
}

// Where `f` is kept under a directory of carried files.
sfs::path kept(const sfs::path& dir, const File& f) { return dir / f.digest / f.name; }

// The folders of carried files are made 0755 whatever the umask: a group that may write
// them would be told off as "others" at the next check.
qel::Result<void, std::string> make_folder(const sfs::path& d) {
  if (::mkdir(d.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return std::unexpected(last_os_error().text);
}

qel::Result<void, std::string> write_into(const sfs::path& dir, const File& f) {
  const sfs::path p = kept(dir, f);
  std::error_code ec;
  if (!dir.parent_path().empty()) sfs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected("create " + p.parent_path().string() + ": " + error_text(ec));
  for (const sfs::path& d : {dir, p.parent_path()})
    if (auto made = make_folder(d); !made)
      return std::unexpected("create " + p.parent_path().string() + ": " + made.error());
  if (auto w = fs::write_executable_atomic(p, text_of(f.bytes)); !w)
    return std::unexpected("write " + p.string() + ": " + w.error().text);
  return {};
}

qel::Result<sfs::path, std::string> exe_dir() {
  auto exe = current_exe();
  if (!exe) return std::unexpected("the running executable: " + exe.error().text);
  return exe->parent_path();
}

bool same_bytes(const sfs::path& p, const File& f) {
  if (!holds(p, f)) return false;
  auto got = fs::read_file(p);
  return got && *got == text_of(f.bytes);
}

// The places a carried file is looked for, in order.
std::vector<sfs::path> places(const sfs::path& beside) {
  std::vector<sfs::path> dirs = {beside / kDirName};
  if (g_fallback)
    if (auto d = g_fallback(); !d.empty()) dirs.push_back(std::move(d));
  return dirs;
}

void note(const std::string& line) {
  if (g_note) g_note(line);
}

// Why the folder `d` of carried files cannot hold them; empty when it can (or is not
// there yet). One that others can write loses their write permission, with a note;
// one whose permission cannot be changed is refused, with a note.
std::string doubt_about_folder(const sfs::path& d) {
  const int raw = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Missing, or no folder: writing the file into it says why.
  if (raw < 0) return {};
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  const mode_t kept_mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
  if (::fchmod(fd.get(), kept_mode) != 0) {
    const std::string why =
        d.string() + " can be written by others and could not be made private: " + last_os_error().text;
    note("CARRIED_DIR_REFUSED: " + why);
    return why;
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(kept_mode));
  note("CARRIED_DIR_REPAIRED: " + d.string() + " could be written by others: no one but its owner can write it now "
       "(mode " + mode + ")");
  return {};
}

// The file itself, never a link put in its place, and without waiting on a FIFO; the errno.
qel::Result<Fd, int> open_kept(const sfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// Whether reading `fd` from its start gives exactly `want`.
bool reads_as(int fd, std::span<const unsigned char> want) {
  std::vector<unsigned char> buf(std::size_t{1} << 16);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == want.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > want.size() - at || std::memcmp(buf.data(), want.data() + at, got) != 0) return false;
    at += got;
  }
}

// What keeps the opened file from being loaded as `f`; empty when nothing does. The
// bytes are compared with those the folder's digest was taken of, once no one else
// can write them: then what the loader maps through this descriptor is what was read.
std::string doubt_about(const qel::Result<Fd, int>& opened, const File& f) {
  if (!opened) {
    if (opened.error() == ELOOP) return "is a symbolic link";
    return "cannot be opened: " + from_errno(opened.error()).text;
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return "cannot be examined: " + last_os_error().text;
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "belongs to uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by others";
  if (static_cast<std::size_t>(st.st_size) != f.bytes.size() || !reads_as(opened->get(), f.bytes))
    return "does not hold the bytes its digest " + std::string(f.digest) + " names";
  return {};
}

// The checked descriptor of `f`'s file under `dir`: written when missing, written
// again from the carried bytes when anything else is there.
qel::Result<Fd, std::string> checked(const sfs::path& dir, const File& f) {
  const sfs::path p = kept(dir, f);
  for (const sfs::path& d : {dir, p.parent_path()})
    if (std::string doubt = doubt_about_folder(d); !doubt.empty()) return std::unexpected(doubt);
  auto opened = open_kept(p);
  if (!opened && opened.error() == ENOENT) {
    if (auto w = write_into(dir, f); !w) return std::unexpected(w.error());
    opened = open_kept(p);
  }
  std::string doubt = doubt_about(opened, f);
  if (doubt.empty()) return std::move(*opened);
  // A new file renamed into place: a descriptor someone holds on the old one reaches only that.
  if (auto w = write_into(dir, f); !w) {
    note("CARRIED_FILE_REFUSED: " + p.string() + " " + doubt + ", and could not be written again: " + w.error());
    return std::unexpected(p.string() + " " + doubt + "; " + w.error());
  }
  note("CARRIED_FILE_REPAIRED: " + p.string() + " " + doubt + ": written again from the executable's bytes");
  opened = open_kept(p);
  doubt = doubt_about(opened, f);
  if (!doubt.empty()) return std::unexpected(p.string() + " " + doubt + " even once written again");
  return std::move(*opened);
}

// Whether the file system under `fd` lets code be mapped from it; when it cannot be
// asked, the loader tells.
bool runs_code(int fd) {
  struct statvfs sv {};
  return ::fstatvfs(fd, &sv) != 0 || (sv.f_flag & ST_NOEXEC) == 0;
}

// The checked descriptor of `f`'s file under `dir`, on a file system that runs code.
qel::Result<Fd, std::string> runnable(const sfs::path& dir, const File& f) {
  auto fd = checked(dir, f);
  if (!fd) return std::unexpected(fd.error());
  if (!runs_code(fd->get()))
    return std::unexpected(kept(dir, f).string() + ": its file system does not let code run from it (noexec)");
  return fd;
}

qel::Result<void*, std::string> load_from(const sfs::path& dir, const File& f) {
  auto fd = runnable(dir, f);
  if (!fd) return std::unexpected(fd.error());
  const sfs::path p = kept(dir, f);
  const std::string via = "/proc/self/fd/" + std::to_string(fd->get());
  void* h = ::dlopen(via.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return std::unexpected(p.string() + ": " + (why ? why : "the loader refused it"));
  }
  // The loader knows the module by the descriptor's name and would hand it back for a
  // later open of that name, so the descriptor lives as long as the module (modules are
  // never unloaded). A file loaded before came back as that one, and the loader added
  // this name to it: the descriptor is kept all the same.
  (void)fd->release();
  return h;
}

}  // namespace

void carry(std::span<const File> files, sfs::path (*fallback_dir)(), void (*note_line)(std::string_view)) {
  g_files = files;
  g_fallback = fallback_dir;
  g_note = note_line;
}

std::span<const File> files() { return g_files; }

qel::Result<sfs::path, std::string> locate(std::string_view name, const sfs::path& beside) {
  const File* f = find(name);
  if (!f) {
    const sfs::path built = beside / "modules" / std::string(name);
    if (::access(built.c_str(), R_OK) == 0) return built;
    return std::unexpected(built.string() + ": " + std::strerror(errno));
  }
  const std::vector<sfs::path> dirs = places(beside);
  for (const auto& d : dirs)
    if (holds(kept(d, *f), *f)) return kept(d, *f);
  std::string why;
  for (const auto& d : dirs) {
    auto w = write_into(d, *f);
    if (w) return kept(d, *f);
    why += (why.empty() ? "" : "; ") + w.error();
  }
  return std::unexpected(why);
}

qel::Result<void*, std::string> open_module(std::string_view name) {
  auto dir = exe_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_module(name, *dir);
}

qel::Result<void*, std::string> open_module(std::string_view name, const sfs::path& beside) {
  const File* f = find(name);
  if (!f) {
    // A build tree's module: no carried bytes to hold it to.
    auto path = locate(name, beside);
    if (!path) return std::unexpected(path.error());
    if (void* h = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : path->c_str()));
  }
  std::string why;
  for (const auto& d : places(beside)) {
    auto h = load_from(d, *f);
    if (h) return *h;
    why += (why.empty() ? "" : "; ") + h.error();
  }
  return std::unexpected(why);
}

qel::Result<Fd, std::string> open_program(std::string_view name) {
  auto dir = exe_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_program(name, *dir);
}

qel::Result<Fd, std::string> open_program(std::string_view name, const sfs::path& beside) {
  const File* f = find(name);
  if (!f) {
    // A build tree's program: no carried bytes to hold it to.
    const sfs::path built = beside / std::string(name);
    const int fd = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(built.string() + ": " + last_os_error().text);
    return Fd(fd);
  }
  std::string why;
  for (const auto& d : places(beside)) {
    auto fd = runnable(d, *f);
    if (fd) return std::move(*fd);
    why += (why.empty() ? "" : "; ") + fd.error();
  }
  return std::unexpected(why);
}

qel::Result<void, std::string> place(const sfs::path& dir) {
  const sfs::path store = dir / kDirName;
  for (const File& f : g_files)
    if (!holds(kept(store, f), f))
      if (auto w = write_into(store, f); !w) return w;
  const File* watch = find(kGroupWatch);
  if (!watch) return {};
  const sfs::path link = dir / kGroupWatch;
  const sfs::path target = kept(sfs::path(kDirName), *watch);
  std::error_code ec;
  const auto st = sfs::symlink_status(link, ec);
  if (sfs::is_symlink(st) && sfs::read_symlink(link, ec) == target) return {};
  if (sfs::is_regular_file(st) && same_bytes(link, *watch)) return {};
  // A new link renamed over the old name: the daemon never finds the name missing.
  const sfs::path tmp = dir / ("." + std::string(kGroupWatch) + ".tmp." + std::to_string(::getpid()) + "-" +
                               std::to_string(fs::next_atomic_seq()));
  sfs::create_symlink(target, tmp, ec);
  if (!ec) sfs::rename(tmp, link, ec);
  if (ec) {
    std::error_code ignored;
    sfs::remove(tmp, ignored);
    return std::unexpected("link " + link.string() + ": " + error_text(ec));
  }
  return {};
}

}  // namespace qel::platform::carried

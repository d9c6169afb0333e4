#include "platform/carried_files.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/exec_file.hpp"
#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"

namespace qel::platform::carried {

namespace {

namespace sfs = std::filesystem;

std::span<const File> g_files;
sfs::path (*g_fallback)() = nullptr;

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

qel::Result<void, std::string> write_into(const sfs::path& dir, const File& f) {
  const sfs::path p = kept(dir, f);
  std::error_code ec;
  sfs::create_directories(p.parent_path(), ec);
  if (ec) return std::unexpected("create " + p.parent_path().string() + ": " + error_text(ec));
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

}  // namespace

void carry(std::span<const File> files, sfs::path (*fallback_dir)()) {
  g_files = files;
  g_fallback = fallback_dir;
}

std::span<const File> files() { return g_files; }

qel::Result<sfs::path, std::string> locate(std::string_view name, const sfs::path& beside) {
  const File* f = find(name);
  if (!f) {
    const sfs::path built = beside / "modules" / std::string(name);
    if (::access(built.c_str(), R_OK) == 0) return built;
    return std::unexpected(built.string() + ": " + std::strerror(errno));
  }
  std::vector<sfs::path> dirs = {beside / kDirName};
  if (g_fallback)
    if (auto d = g_fallback(); !d.empty()) dirs.push_back(std::move(d));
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
  auto path = locate(name, *dir);
  if (!path) return std::unexpected(path.error());
  if (void* h = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  const char* why = ::dlerror();
  return std::unexpected(std::string(why ? why : path->c_str()));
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

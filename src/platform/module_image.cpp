#include "platform/module_image.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace qel::platform::module_image {

namespace {

std::string os_error(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

std::string dl_error() {
  const char* why = ::dlerror();
  return why ? why : "unknown";
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

qel::Result<void*, std::string> in_memory(const char* name, std::span<const unsigned char> image) {
  // Asked for by name where the system may make memory files unexecutable by default;
  // a kernel that predates the flag refuses it as unknown.
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("memfd_create", errno));
  if (int e = write_all(fd, image)) {
    ::close(fd);
    return std::unexpected(os_error("write", e));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    auto why = dl_error();
    ::close(fd);
    return std::unexpected(why);
  }
  // The descriptor stays open for the life of the process (it is closed on exec): the
  // loader knows the module by this path, and a module opened later through the same
  // number, were this one closed, would be taken for the one already loaded.
  return h;
}

qel::Result<void*, std::string> in_private_file(const char* name, std::span<const unsigned char> image) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/qel-module-XXXXXX";
  // A directory of this user's alone (0700): nobody else can put another file in its place.
  if (!::mkdtemp(dir.data())) return std::unexpected(os_error(("mkdtemp " + dir).c_str(), errno));
  const std::string path = dir + "/" + name;
  std::string failed;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    failed = os_error(("open " + path).c_str(), errno);
  } else {
    int e = write_all(fd, image);
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e) failed = os_error(("write " + path).c_str(), e);
  }
  void* h = nullptr;
  if (failed.empty()) {
    h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) failed = dl_error();
  }
  // Once open, the mapping holds the file: nothing is left behind.
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  if (!h) return std::unexpected(failed);
  return h;
}

}  // namespace

qel::Result<void*, std::string> open(const char* name, std::span<const unsigned char> image) {
  auto h = in_memory(name, image);
  if (h) return h;
  auto second = in_private_file(name, image);
  if (second) return second;
  return std::unexpected("in memory: " + h.error() + "; from a private file: " + second.error());
}

}  // namespace qel::platform::module_image

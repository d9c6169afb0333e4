// The loader behind the QUIC trampolines (generated beside the build, see
// cmake/lazy_module.cmake): the module libqel_quic.so beside the executable is opened
// once, at the first call of any of its functions, and every slot is filled from it.
#include "app/lazy_quic.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
extern void* qel_lazy_quic_slots[];
extern const char* const qel_lazy_quic_names[];
extern const unsigned qel_lazy_quic_count;
void* qel_lazy_quic_resolve(unsigned index);
}

namespace qel::app {

namespace {

constexpr const char* kQuicModuleFile = "libqel_quic.so";

std::string load() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto path = (ec ? std::filesystem::path(".") : exe.parent_path()) / kQuicModuleFile;
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return "the QUIC module " + path.string() + " could not be loaded: " + (why ? why : "unknown");
  }
  // Every slot is looked up before any is published: a module without one of them is
  // not used at all.
  std::vector<void*> found(qel_lazy_quic_count);
  for (unsigned i = 0; i < qel_lazy_quic_count; ++i) {
    found[i] = ::dlsym(h, qel_lazy_quic_names[i]);
    if (!found[i])
      return "the QUIC module " + path.string() + " does not match this executable: it lacks " +
             qel_lazy_quic_names[i];
  }
  for (unsigned i = 0; i < qel_lazy_quic_count; ++i) __atomic_store_n(&qel_lazy_quic_slots[i], found[i], __ATOMIC_RELEASE);
  return {};
}

}  // namespace

const std::string& load_quic_module() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] { error = load(); });
  return error;
}

}  // namespace qel::app

// Reached only by a function called before the module was loaded.
void* qel_lazy_quic_resolve(unsigned index) {
  const std::string& error = qel::app::load_quic_module();
  if (!error.empty()) {
    std::string line = "QUIC_MODULE_FAIL: " + error + "\n";
    (void)!::write(2, line.data(), line.size());
    std::abort();
  }
  return __atomic_load_n(&qel_lazy_quic_slots[index], __ATOMIC_ACQUIRE);
}

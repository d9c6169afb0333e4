// The loader behind every module's trampolines: the module beside the executable is
// opened once, at the first call of any of its functions, and all its slots are filled.
#include "app/lazy_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string load(const qel_lazy_module& m) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto path = (ec ? std::filesystem::path(".") : exe.parent_path()) / m.file;
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return std::string(m.what) + " " + path.string() + " could not be loaded: " + (why ? why : "unknown");
  }
  // Every slot is looked up before any is published: a module without one of them is
  // not used at all.
  std::vector<void*> found(m.count);
  for (unsigned i = 0; i < m.count; ++i) {
    found[i] = ::dlsym(h, m.names[i]);
    if (!found[i])
      return std::string(m.what) + " " + path.string() + " does not match this executable: it lacks " + m.names[i];
  }
  for (unsigned i = 0; i < m.count; ++i) __atomic_store_n(&m.slots[i], found[i], __ATOMIC_RELEASE);
  return {};
}

}  // namespace

const char* qel_lazy_load(const qel_lazy_module* m) {
  struct Outcome {
    std::once_flag once;
    std::string error;
  };
  // One lock finds each module's entry; the load itself holds only that module's, so that
  // loading one module may call into another. The entries are never freed: a thread may
  // still call in while the process exits, and the texts are handed out.
  static std::mutex mu;
  static auto* outcomes = new std::map<const qel_lazy_module*, Outcome>;
  Outcome* o = nullptr;
  {
    std::lock_guard lock(mu);
    o = &(*outcomes)[m];
  }
  std::call_once(o->once, [&] { o->error = load(*m); });
  return o->error.empty() ? nullptr : o->error.c_str();
}

void* qel_lazy_resolve(const qel_lazy_module* m, unsigned index) {
  if (const char* error = qel_lazy_load(m)) {
    std::string line = std::string(m->tag) + ": " + error + "\n";
    (void)!::write(2, line.data(), line.size());
    std::abort();
  }
  return __atomic_load_n(&m->slots[index], __ATOMIC_ACQUIRE);
}

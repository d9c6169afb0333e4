// The loader behind every module's trampolines: the module's bytes, carried in the
// executable (or a system library, by its name), are opened once, at the first call of
// any of its functions, and all its slots are filled.
#include "app/lazy_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/module_image.hpp"

namespace {

// A module without an image is a library of the system, opened by its name.
qel::Result<void*, std::string> open(const qel_lazy_module& m) {
  if (!m.image) {
    if (void* h = ::dlopen(m.name, RTLD_NOW | RTLD_LOCAL)) return h;
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : m.name));
  }
  return qel::platform::module_image::open(m.name, std::span<const unsigned char>(m.image, m.image_end));
}

std::string load(const qel_lazy_module& m) {
  auto h = open(m);
  if (!h) return std::string(m.what) + " could not be loaded: " + h.error();
  // Every slot is looked up before any is published: a module without one of them is
  // not used at all.
  std::vector<void*> found(m.count);
  for (unsigned i = 0; i < m.count; ++i) {
    found[i] = ::dlsym(*h, m.names[i]);
    if (!found[i]) return std::string(m.what) + " does not match this executable: it lacks " + m.names[i];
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

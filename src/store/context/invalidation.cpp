#include "store/context/invalidation.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/clock.hpp"
#include "store/context/project_index.hpp"
#include "store/home/util.hpp"

namespace qel::store::invalidation {

std::filesystem::path dir() { return project_index::index_dir() / "invalidations"; }

}  // namespace qel::store::invalidation

namespace qel::store::syncmerge {

qel::Result<void, platform::IoError> record_invalidation(const InvalScope& scope) {
  static std::atomic<std::uint64_t> counter{0};
  const auto d = invalidation::dir();
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  const std::string name = std::to_string(platform::clock::now_ms()) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".json";
  return write_file_atomic_fast(d / name, inval_scope_text(scope));
}

}  // namespace qel::store::syncmerge

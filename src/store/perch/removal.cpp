#include "store/perch/removal.hpp"

#include <unistd.h>

#include <string>

namespace qel::store::perch {

namespace fs = std::filesystem;

fs::path move_aside_for_removal(const fs::path& dir) {
  const fs::path aside_root = dir.parent_path() / ".removing";
  const fs::path aside = aside_root / (dir.filename().string() + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(aside_root, ec);
  fs::rename(dir, aside, ec);
  return ec ? dir : aside;
}

std::error_code remove_aside(const fs::path& dir) {
  const fs::path doomed = move_aside_for_removal(dir);
  std::error_code ec;
  fs::remove_all(doomed, ec);
  if (ec) return ec;
  std::error_code kept;
  if (doomed != dir) fs::remove(doomed.parent_path(), kept);  // .removing, once no other removal uses it
  return {};
}

}  // namespace qel::store::perch

#include "store/trust/grants.hpp"

#include "store/home/perch.hpp"
#include "store/trust/trust_files.hpp"

namespace qel::store::grants {

std::filesystem::path store_path() { return perch::trust_dir() / "grants.json"; }

GrantStore load_store() { return read_store_at(store_path()); }

GrantStore read_store_at(const std::filesystem::path& path) {
  auto text = trust_files::read_utf8(path);
  if (!text) return {};
  auto store = parse_grant_store(*text);
  if (!store) return {};
  return std::move(*store);
}

IoResult<void> save_store(const GrantStore& store) { return save_store_at(store_path(), store); }

IoResult<void> save_store_at(const std::filesystem::path& path, const GrantStore& store) {
  return trust_files::save(path, grant_store_text(store), false);
}

}  // namespace qel::store::grants

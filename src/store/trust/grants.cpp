#include "store/trust/grants.hpp"

#include <algorithm>

#include "store/perch/perch.hpp"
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

const GrantRow* find_grant(const GrantStore& store, std::string_view capability, std::string_view agent,
                           std::string_view node, const std::optional<std::string>& qualifier) {
  for (const auto& row : store.rows)
    if (row.capability == capability && row.agent == agent && row.node == node && row.qualifier == qualifier)
      return &row;
  return nullptr;
}

}  // namespace qel::store::grants

namespace qel::store {

void GrantStore::add(std::string_view capability, std::string_view agent, std::string_view node,
                     const std::optional<std::string>& qualifier) {
  if (grants::find_grant(*this, capability, agent, node, qualifier)) return;
  rows.push_back(GrantRow{std::string(capability), std::string(agent), std::string(node), qualifier});
}

bool GrantStore::revoke(std::string_view capability, std::string_view agent, std::string_view node,
                        const std::optional<std::string>& qualifier) {
  return std::erase_if(rows, [&](const GrantRow& r) {
           return r.capability == capability && r.agent == agent && r.node == node && r.qualifier == qualifier;
         }) > 0;
}

}  // namespace qel::store

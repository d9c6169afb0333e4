/*
 * Keeps the grant rows as JSON on disk and edits them in memory. Loading turns a failed read or
 * parse into an empty store, so saving first looks at the file already there and refuses to
 * replace one that does not read. add and revoke change just the GrantStore they are called on: a
 * caller loads, edits and then saves for the change to last.
 */
#include "store/trust/grants.hpp"

#include <algorithm>

#include "store/perch/perch.hpp"
#include "platform/fs/fs.hpp"
#include "store/trust/trust_files.hpp"
#include "store/util/store_file.hpp"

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

std::optional<std::string> damage_at(const std::filesystem::path& path) {
  return store_file_damage(path, "grant store", [](std::string_view bytes) -> std::optional<std::string> {
    // Checked ahead of the parser, so bytes that are not text are reported as an encoding fault
    // rather than as a parse error.
    if (!platform::fs::is_utf8(bytes)) return std::string("stream did not contain valid UTF-8");
    if (auto s = parse_grant_store(bytes); !s) return s.error().text();
    return std::nullopt;
  });
}

std::optional<std::string> damage() { return damage_at(store_path()); }

IoResult<void> save_store_at(const std::filesystem::path& path, const GrantStore& store) {
  // Saving what a reader made of a damaged file would drop every grant it holds.
  if (auto damaged = damage_at(path)) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, unwritten(*damaged)));
  return trust_files::save(path, grant_store_text(store), false);
}

// The result points into store.rows, so a later add or revoke on that store can leave it dangling.
// Copy the row if it must outlive an edit.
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
  // Granting the same four values twice leaves one row. An absent qualifier and "x" differ, so
  // adding "x" beside a node-wide row does append.
  if (grants::find_grant(*this, capability, agent, node, qualifier)) return;
  rows.push_back(GrantRow{std::string(capability), std::string(agent), std::string(node), qualifier});
}

bool GrantStore::revoke(std::string_view capability, std::string_view agent, std::string_view node,
                        const std::optional<std::string>& qualifier) {
  // Erases every equal row, so duplicates already in the file go together. Revoking the node-wide
  // row leaves the qualified ones in place.
  return std::erase_if(rows, [&](const GrantRow& r) {
           return r.capability == capability && r.agent == agent && r.node == node && r.qualifier == qualifier;
         }) > 0;
}

}  // namespace qel::store

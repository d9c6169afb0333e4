// grants.json in the trust directory: the grant rows.
#pragma once

#include <filesystem>

#include "store/trust/access_records.hpp"
#include "store/home/util.hpp"

namespace qel::store::grants {

std::filesystem::path store_path();

// A file that is missing, unreadable or does not parse gives an empty store.
GrantStore load_store();
GrantStore read_store_at(const std::filesystem::path& path);
// Creates the parent directories, then replaces the file atomically (pretty, not durable).
IoResult<void> save_store(const GrantStore& store);
IoResult<void> save_store_at(const std::filesystem::path& path, const GrantStore& store);

}  // namespace qel::store::grants

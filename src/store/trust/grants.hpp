// grants.json in the trust directory: the grant rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/access/access_records.hpp"
#include "store/util/util.hpp"

namespace qel::store::grants {

std::filesystem::path store_path();

// A file that is missing, unreadable or does not parse gives an empty store.
GrantStore load_store();
GrantStore read_store_at(const std::filesystem::path& path);
// "grant store unreadable at {path}: {cause}" when the file is there and does not
// read; such a file is never written over (InvalidData).
std::optional<std::string> damage_at(const std::filesystem::path& path);
std::optional<std::string> damage();
// Creates the parent directories, then replaces the file atomically (pretty, not durable).
IoResult<void> save_store(const GrantStore& store);
IoResult<void> save_store_at(const std::filesystem::path& path, const GrantStore& store);

// The first row of that capability, agent and node whose qualifier is absent when none
// is asked for, or equal to the one asked for: the node-wide row and a qualified row
// never stand in for each other.
const GrantRow* find_grant(const GrantStore& store, std::string_view capability, std::string_view agent,
                           std::string_view node, const std::optional<std::string>& qualifier);

}  // namespace qel::store::grants

// The local agent registry: vunery/.registry, one row per endpoint whose live mailbox
// listener runs on this machine (address, owning pid, registration time). A cache of
// running listeners: rows are replaced on every registration and pruned when a live
// lookup finds their process gone. A row belongs to the directory it was written in: the
// rows a copy of the home brought with it are another home's, and are never looked up or
// listed here. Every call opens and closes its own connection.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "store/db/sqlite_conn.hpp"

namespace qel::store::registry {

using Path = std::filesystem::path;
template <class T>
using Result = qel::Result<T, store::DbError>;

Result<store::Connection> open(const Path& dir);
// The row with this process's id.
Result<void> register_address(std::string_view id, std::string_view address, const Path& dir);
Result<void> upsert(std::string_view id, std::string_view address, std::uint32_t pid, const Path& dir);
Result<void> remove(std::string_view id, const Path& dir);
// Deletes the row only while it is still the one named, same pid (and address, when
// given: one process may bind twice): a listener that registered since the caller
// looked keeps its own.
Result<void> remove_row(std::string_view id, std::uint32_t pid, std::optional<std::string_view> address,
                        const Path& dir);

// Lookups never fail loudly: anything unreadable is absent.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const Path& dir);
std::optional<std::string> lookup_address(std::string_view id, const Path& dir);
// Every registered address by id, on one connection (for a listing).
std::map<std::string, std::string, std::less<>> addresses(const Path& dir);
// Prunes dead rows first (a failed prune is ignored).
std::optional<std::string> lookup_live_address(std::string_view id, const Path& dir);
Result<void> prune_dead(const Path& dir);

}  // namespace qel::store::registry

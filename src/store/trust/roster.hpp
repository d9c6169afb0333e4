// The roster (roster.json in the identity directory: the members of this node's
// subnets and their tombstones) and the contact ledger (contacts.json in the trust
// directory: the peer endpoints recently exchanged with).
//
// A missing, unreadable or unparsable file reads as empty; a roster that is there but
// cannot be read is never replaced by a save (see `damage_at`). Roster writers go
// through `roster::modify` / `roster::modify_at`, which hold an exclusive lock on the
// sibling "roster.json.lock" across the load-change-save.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::store::roster {

using Path = std::filesystem::path;

RosterStore load();                     // read_at on the identity directory's roster.json
RosterStore read_at(const Path& path);  // never fails
// "roster unreadable at {path}: {error}" when the file exists but cannot be read or
// parsed; none when it reads or is missing.
std::optional<std::string> damage_at(const Path& path);
std::optional<std::string> damage();  // damage_at on the identity directory's roster.json
// The error is the failing step's own text; a damaged file is refused unwritten.
qel::Result<void, std::string> save(const RosterStore& store);
qel::Result<void, std::string> save_at(const Path& path, const RosterStore& store);

// Load, change, save under the roster's lock; saved only when `change` returns true.
qel::Result<void, std::string> modify(const std::function<bool(RosterStore&)>& change);
qel::Result<void, std::string> modify_at(const Path& path,
                                           const std::function<bool(RosterStore&)>& change);

// Node key -> trimmed label from the roster (a later row wins), with this node's own
// key labelled by this machine when its key reads. Never mints a key.
std::map<std::string, std::string> node_label_map();
inline std::map<std::string, std::string> node_label_map_entry() { return node_label_map(); }

}  // namespace qel::store::roster

namespace qel::store::contacts {

using Path = std::filesystem::path;

inline constexpr std::size_t max_rows = 512;
inline constexpr std::uint64_t max_age_ms = 1209600000;  // 14 days

ContactLedger load();                     // contacts.json in the trust directory
ContactLedger read_at(const Path& path);  // missing or unparsable: empty ledger
// Drops rows older than 14 days, stamps or appends the row, then keeps the newest 512.
void upsert_row(ContactLedger& ledger, ContactDirection direction, std::string_view endpoint,
                std::string_view node, std::uint64_t now_ms);
// Creates the parent directory, writes compact JSON atomically (not durable).
qel::Result<void, platform::IoError> save_at(const ContactLedger& ledger, const Path& path);
// Load, upsert, save; best effort: a failure is dropped.
void record_contact(ContactDirection direction, std::string_view endpoint, std::string_view node,
                    std::uint64_t now_ms);
void record_contact_at(const Path& path, ContactDirection direction, std::string_view endpoint,
                       std::string_view node, std::uint64_t now_ms);

}  // namespace qel::store::contacts

// The subnet store: subnet.json in the identity directory, the subnets this node
// belongs to with their seeds, epochs and modes.
//
// Readers load the whole file; a missing, unreadable or unparsable file is an empty
// store, and `store_damage` tells the last two apart from a missing one so that views
// can say so. A file that is there but cannot be read is never replaced: every save
// refuses it (`Unreadable`), since the seeds it holds exist nowhere else. Writers
// load, change in memory and save the whole list; `modify` and `modify_at` do that
// under an exclusive lock on the sibling "subnet.json.lock" so that two processes
// cannot lose each other's change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::store::subnet {

using Path = std::filesystem::path;

struct SubnetStoreError {
  enum class Kind : std::uint8_t { AlreadyExists, NotFound, Io, ReservedName, UnsafeName, Unreadable };
  Kind kind = Kind::Io;
  std::string detail;  // the subnet name, the I/O error's text, or the damage text

  // "subnet already exists: {name}", "subnet not found: {name}",
  // "subnet store io: {text}", "subnet name may not contain ':' (reserved): {name}",
  // "subnet name {detail}" for UnsafeName, whose detail is "'{name}' cannot be used: {why} (...)";
  // Unreadable is its detail, the text of `damage_at`
  std::string text() const;
  bool operator==(const SubnetStoreError&) const = default;
};

template <class T>
using Result = qel::Result<T, SubnetStoreError>;

// A subnet's name is also the file name of its registry, so it must be one plain path
// segment: not empty, no '/', '\\' or NUL, not "." or "..", no leading '.'.
Result<void> check_name(std::string_view name);

// ---- loading and saving ----
SubnetStore load_store();                     // read_store_at on the identity directory's file
SubnetStore read_store_at(const Path& path);  // never fails
Result<void> save_store(const SubnetStore& store);
// Refuses (Unreadable) while the file there cannot be read; otherwise creates the
// parent directories, then replaces the file atomically (not durable).
Result<void> save_store_at(const Path& path, const SubnetStore& store);

// "subnet store unreadable at {path}: {error}" when the file exists but cannot be
// read or parsed; none when it reads or is missing.
std::optional<std::string> damage_at(const Path& path);
std::optional<std::string> store_damage();  // damage_at on the identity directory's file

// Load, change, save under the store's lock. `change` says whether it changed the
// store; the store is saved only then. An error from `change` is returned unsaved.
Result<void> modify(const std::function<Result<bool>(SubnetStore&)>& change);
Result<void> modify_at(const Path& path, const std::function<Result<bool>(SubnetStore&)>& change);
// The lock file that guards `path`: the same name with ".lock" appended.
Path lock_path_for(const Path& path);

// ---- queries ----
// The names of the subnets the store holds as it reads now. A writer of the roster asks
// it under the roster's lock: a leave saves the store before it takes that lock, so a
// subnet left is never written back.
std::set<std::string> held_names();
const SubnetRecord* find_record(const SubnetStore& store, std::string_view name);
SubnetRecord* find_record(SubnetStore& store, std::string_view name);
// Exactly 40 hexadecimal digits of either case; anything else is no seed.
std::optional<Seed> parse_seed_hex(std::string_view text);
std::string seed_hex(const Seed& seed);  // 40 lower-case digits
Seed new_seed();                          // 20 fresh random bytes

// ---- changes (in memory; the caller saves) ----
Result<SubnetRecord> create(SubnetStore& store, std::string_view name,
                            std::optional<Mode> mode);
inline Result<SubnetRecord> create_record(SubnetStore& store, std::string_view name,
                                          std::optional<Mode> mode) {
  return create(store, name, mode);
}
// Joining through pairing: the seed and epoch come from the subnet's members.
Result<SubnetRecord> create_with_seed(SubnetStore& store, std::string_view name, const Seed& seed,
                                      std::uint64_t epoch, std::optional<Seed> admin_seed,
                                      std::optional<Mode> mode);
// A local rotation: the current seed becomes the previous one, epoch + 1.
Result<SubnetRecord> rotate_seed(SubnetStore& store, std::string_view name,
                                 std::optional<Seed> new_admin_seed);
// A member's rotation, taken only when its epoch is higher than ours.
Result<bool> adopt_seed(SubnetStore& store, std::string_view name, const Seed& seed,
                        std::uint64_t epoch);
Result<bool> adopt_admin_seed(SubnetStore& store, std::string_view name, const Seed& admin_seed,
                              std::uint64_t epoch);
Result<bool> note_declared_mode(SubnetStore& store, std::string_view name, Mode declared,
                                std::uint64_t seen_ms);
Result<std::optional<Mode>> adopt_declared_mode(SubnetStore& store, std::string_view name);
// Removes every record of that name; true when one went.
bool remove_record(SubnetStore& store, std::string_view name);

}  // namespace qel::store::subnet

// The access store: identity/trust/access.json, the node's one file of access rules
// and postures. Loaded whole and saved whole on each operation; nothing is cached.
//
// A file that exists but cannot be read or parsed is never replaced by an empty
// document: the load reports it, the tolerant loader hands out a husk that refuses to
// be written. A missing file is minted as an empty baseline once per process and path.
// Changes go through `modify`, which holds an exclusive lock on the sibling
// "access.json.lock" across load, change and save, so that a change made by one
// process (command line, daemon, brain) is never silently lost to another.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "store/access/access_records.hpp"
#include "store/util/util.hpp"

namespace qel::store::access {

using Path = std::filesystem::path;

Path store_path();  // access.json in the trust directory

// ---- loading and saving ----
qel::Result<AccessStore, AccessStoreError> load_store();
// An error becomes a husk carrying it. For listings and status views.
AccessStore load_store_or_empty();
// Reads, folds legacy entries and reports retired surfaces; mints a missing file.
qel::Result<AccessStore, AccessStoreError> read_store_at(const Path& path);
IoResult<void> save_store(const AccessStore& store);
// Refuses a husk (InvalidData, the ACCESS_HUSK_UNWRITABLE text) without touching the
// disk; otherwise creates the parent directories and replaces the file (not durable).
IoResult<void> write_store_at(const AccessStore& store, const Path& path);

// "ACCESS_HUSK_UNWRITABLE: refusing to write {path} from an empty document — ..."
std::string husk_refusal_text(std::string_view path, std::string_view cause);

// ---- locked changes ----
struct UpdateError {
  enum class Kind : std::uint8_t {
    Lock,        // the update lock could not be taken
    Unreadable,  // the store could not be loaded (text: "access store unreadable at ...")
    Refused,     // the change itself said no (text: its own)
    Write,       // the save failed (text: the I/O error's)
  };
  Kind kind = Kind::Write;
  std::string text;
  bool operator==(const UpdateError&) const = default;
};
// Returns whether it changed the store (only then is it saved), or a refusal text.
using Change = std::function<qel::Result<bool, std::string>(AccessStore&)>;
qel::Result<void, UpdateError> modify(const Change& change);
qel::Result<void, UpdateError> modify_at(const Path& path, const Change& change);

// ---- folding and lookups ----
// Turns legacy `entries` into allow rules per node and a closed blanket mode; sets
// version 2. Run by every load.
void fold_legacy_entries(AccessStore& store);
// The endpoint's access state, appended empty at the end when there is none.
EndpointAcl& acl_entry(AccessStore& store, std::string_view endpoint);
inline EndpointAcl& endpoint_acl_mut(AccessStore& store, std::string_view endpoint) {
  return acl_entry(store, endpoint);
}
const EndpointAcl* find_acl(const AccessStore& store, std::string_view endpoint);

// ---- posture queries ----
// The blanket mode of the first captured row with exactly that subnet name.
std::optional<Mode> captured_subnet_mode(const AccessStore& store, std::string_view subnet);
std::optional<Mode> node_surface_mode(const AccessStore& store, std::string_view surface);
// Endpoint posture, else the node's, else every captured subnet combined (closed
// wins); rules play no part.
bool posture_closes(const AccessStore& store, std::string_view endpoint, std::string_view surface);
// The stored endpoints_can_grant_nodes when set, else the posture does not close.
bool endpoint_may_admit_node(const AccessStore& store, std::string_view endpoint,
                             std::string_view surface);
inline bool endpoints_can_grant_nodes(const AccessStore& store, std::string_view endpoint,
                                      std::string_view surface) {
  return endpoint_may_admit_node(store, endpoint, surface);
}

}  // namespace qel::store::access

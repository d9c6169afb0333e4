// The adapter registry: the adapters installed on this node, one directory each
// under the adapters root (<state home>/adapters) holding its record.toml and, in
// copy mode, the manifest and strings it was registered with. Every operation reads
// the files again; every file written is replaced atomically.
//
// Listing and loading, spec resolution ("name[:profile]"), the strings file pointers,
// registration and soft deregistration, local profiles and the `[strings]` reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/version.hpp"
#include "runtime/manifest/record_toml.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/registry/profile.hpp"
#include "runtime/registry/registry_error.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::registry {

using Path = std::filesystem::path;
using manifest::Manifest;

struct LoadedAdapter {
  AdapterRecord record;
  Manifest manifest;
};

// (name, profile), split at the first ':'; everything after it is the profile.
std::pair<std::string, std::optional<std::string>> split_spec(std::string_view spec);
bool spec_names_adapter(std::string_view spec, std::string_view name);

// Every readable record, active or not, by name. Never fails, never prints; a record
// that is there and cannot be read is left out, and named in `unreadable` when given.
struct UnreadableRecord {
  std::string name;
  RegistryError error;
};
std::vector<AdapterRecord> list_records(const Path& root, std::vector<UnreadableRecord>* unreadable = nullptr);
qel::Result<AdapterRecord, RegistryError> read_record(const Path& root, std::string_view name);
// The adapter directory must exist already.
qel::Result<void, RegistryError> write_record(const Path& root, const AdapterRecord& record);

// The base manifest: copied beside the record, or read from `source_dir`.
qel::Result<Manifest, RegistryError> load_adapter_manifest(const Path& root, const AdapterRecord& record);
// The record with its base manifest, or none after an ADAPTER_SKIP line.
std::optional<LoadedAdapter> load_adapter(const Path& root, const AdapterRecord& record);
// The active adapters that load, by name.
std::vector<LoadedAdapter> load_all_adapters(const Path& root);

// <root>/<adapter>/profiles/<profile>.toml as a TOML value.
qel::Result<toml_tree::Value, RegistryError> load_local_profile(const Path& root, std::string_view adapter,
                                                                std::string_view profile);

qel::Result<LoadedAdapter, RegistryError> resolve_adapter_spec(const Path& root, std::string_view spec);
qel::Result<Manifest, RegistryError> select_adapter_spec(const std::vector<LoadedAdapter>& list, const Path& root,
                                                         std::string_view spec);
qel::Result<Manifest, RegistryError> apply_spec_profile(const Manifest& m, const Path& root, std::string_view spec);

// Strings: <source_dir>/strings in pointer mode, <root>/<name>/strings in copy mode.
Path strings_dir(const Path& root, const AdapterRecord& record);
// `base`/`pointer` for a relative pointer of plain names and "."; else the refusal.
qel::Result<Path, std::string> strings_pointer_path(const Path& base, std::string_view pointer);
// The first pointer of the table (depth first, keys ascending) that is refused or
// names a file that does not exist.
std::optional<std::string> check_strings_pointers(const toml_tree::Table& strings, const Path& dir);

// ---- registration ----

// Reads, checks and records the manifest at `source` (a directory holding
// manifest.toml, or the file). Nothing is written unless every check passes.
qel::Result<LoadedAdapter, RegistryError> register_adapter(const Path& root, const Path& source,
                                                           std::uint64_t registered_at_ms);
qel::Result<LoadedAdapter, RegistryError> register_adapter_for_core(const Path& root, const Path& source,
                                                                    std::uint64_t registered_at_ms,
                                                                    std::string_view running_core);
// Marks the record inactive; gives the manifest's `[update]` uninstall template.
qel::Result<std::optional<std::string>, RegistryError> deactivate_adapter(const Path& root, std::string_view name);

// Copies a tree into `target`. Symbolic links are not followed out of the source
// tree, nor into directories; an existing link in the target is replaced, never
// written through.
qel::Result<void, platform::IoError> copy_dir_recursive(const Path& source, const Path& target);

// ---- local profiles and strings ----

std::vector<std::string> list_local_profiles(const Path& root, std::string_view adapter);
qel::Result<void, RegistryError> create_local_profile(const Path& root, std::string_view adapter,
                                                      std::string_view profile, std::string_view overlay_text);
qel::Result<void, RegistryError> delete_local_profile(const Path& root, std::string_view adapter,
                                                      std::string_view profile);
qel::Result<void, RegistryError> set_string(const Path& root, std::string_view adapter, std::string_view profile,
                                            std::string_view key_path, std::string_view value);
// The rendered value at the key path of the named adapter and profile's merged `[strings]`, or none.
qel::Result<std::optional<toml_tree::Value>, RegistryError> get_string(const Path& root, std::string_view spec,
                                                                       std::string_view key_path);

}  // namespace qel::runtime::registry

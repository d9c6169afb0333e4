// The adapters that shells and harness sessions are launched from: the registry
// records under <state home>/adapters, read with the registry's file rules (a record
// per adapter directory, the manifest copied beside it or read from where it was
// registered from), and the lookups the shell host makes of them.
//
// Only what launching needs is here: listing, loading and resolving a spec, through
// the registry (runtime/registry). Resolving against the adapters root applies
// shipped and local profiles; selecting from adapters already loaded applies only the
// profiles a manifest ships.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/record_toml.hpp"

namespace qel::runtime::adapters {

using Path = std::filesystem::path;

struct LoadedAdapter {
  runtime::registry::AdapterRecord record;
  runtime::manifest::Manifest manifest;
  // The directory the adapter was installed from (`source_dir`).
  std::string dir() const { return record.source_dir; }
};

// A registry failure, already in its display form ("adapter not registered: x", ...).
struct RegistryError {
  std::string text;
};

// (name, profile): split at the first ':'.
std::pair<std::string, std::optional<std::string>> split_spec(std::string_view spec);

qel::Result<runtime::registry::AdapterRecord, RegistryError> read_record(const Path& root, std::string_view name);
qel::Result<runtime::manifest::Manifest, RegistryError> load_adapter_manifest(
    const Path& root, const runtime::registry::AdapterRecord& record);
// Every active adapter that loads, in name order; one that does not load is reported
// with an ADAPTER_SKIP line and left out.
std::vector<LoadedAdapter> load_all_adapters(const Path& root);
qel::Result<LoadedAdapter, RegistryError> resolve_adapter_spec(const Path& root, std::string_view spec);
qel::Result<runtime::manifest::Manifest, RegistryError> select_adapter_spec(const std::vector<LoadedAdapter>& list,
                                                                              std::string_view spec);

// The `source_dir` of the adapter that `spec` names, or none.
std::optional<std::string> adapter_dir_of(const Path& root, std::string_view spec);

}  // namespace qel::runtime::adapters

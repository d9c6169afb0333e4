// The active-profile pointers (<adapters root>/active-profiles.toml: a harness binary
// name to the adapter spec it defaults to) and harness resolution: which registered
// adapter hosts the program that called us.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "runtime/registry/registry_error.hpp"

namespace qel::runtime::resolve {

using Path = std::filesystem::path;

struct SetActiveError {
  enum class Kind : std::uint8_t { Registry, NoHostBinaries };
  Kind kind = Kind::Registry;
  registry::RegistryError registry;
  std::string adapter;  // NoHostBinaries
  std::string display() const;
};

struct HarnessResolveError {
  enum class Kind : std::uint8_t { NoImage, NoHost };
  Kind kind = Kind::NoHost;
  std::uint32_t pid = 0;
  std::string binary;
  std::string display() const;
};

// Lower-cased, cut before the first '.'.
std::string normalize_binary_name(std::string_view name);

// Empty on any failure.
std::map<std::string, std::string> read_active_profiles(const Path& root);
qel::Result<void, platform::IoError> write_active_profiles(const Path& root,
                                                             const std::map<std::string, std::string>& map);

// Points every host binary of the named adapter and profile's manifest at it; gives the names set.
qel::Result<std::vector<std::string>, SetActiveError> set_active_pointer(const Path& root, std::string_view spec);
// Drops the pointers of a binary name or of an adapter; gives the removed names.
std::vector<std::string> clear_active_pointer(const Path& root, std::string_view target);
std::vector<std::string> clear_adapter_pointers(const Path& root, std::string_view adapter);

qel::Result<std::string, HarnessResolveError> resolve_harness_for_pid(const Path& root, std::uint32_t pid);
qel::Result<std::string, HarnessResolveError> resolve_harness_for_binary(const Path& root, std::string_view binary);

}  // namespace qel::runtime::resolve

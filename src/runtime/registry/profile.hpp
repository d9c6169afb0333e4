// Profiles: sparse overlays laid over an adapter's manifest, shipped inside it
// (`[profiles.<name>]`) or kept as local files beside it. An overlay may tighten the
// consent floors of `[shell]` but never loosen them. Also the dotted key paths that
// read and set single values inside a table, and the profile-name rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "runtime/registry/registry_error.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::profile {

using manifest::Manifest;
using manifest::ManifestError;
using toml_tree::Table;
using toml_tree::Value;

// Tables merge key by key at every depth; anything else in the overlay replaces what
// the base holds (arrays whole).
Value merge_overlay(const Value& base, const Value& overlay);

// The base written as a tree, the overlay merged over it, read back, stripped of its
// shipped profiles, validated, and checked against the base's consent floors.
qel::Result<Manifest, ManifestError> apply_profile(const Manifest& base, const Value& overlay);

// The manifest's own `[profiles.<name>]` overlay applied; UnknownProfile when it has none.
qel::Result<Manifest, ManifestError> apply_shipped_profile(const Manifest& m, std::string_view name);

// Stores `value` under the dot path, creating missing tables on the way. Refuses an
// empty segment and a path that crosses a value that is not a table.
qel::Result<void, ManifestError> set_key_path(Table& table, std::string_view path, Value value);

// The value under the dot path, or none.
const Value* get_key_path(const Table& table, std::string_view path);

// The text of a `[strings]` file pointer: a table of exactly one key `file` holding a string.
std::optional<std::string> pointer_file(const Value& v);

// Not empty, not "." or "..", no ':', '/', '\' and no Unicode white space.
bool check_profile_name(std::string_view name);

// The manifest an adapter runs with: the base itself without a profile, a shipped
// profile when the base has one of that name, else the local profile file under
// <root>/<adapter>/profiles.
qel::Result<Manifest, registry::RegistryError> resolve(const Manifest& base, const std::filesystem::path& root,
                                                         std::string_view adapter,
                                                         const std::optional<std::string>& profile);

}  // namespace qel::runtime::profile

// Loading a manifest.toml text into the model.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/manifest_validate.hpp"

namespace qel::runtime::manifest {

// Parses the whole text of a manifest.toml, reads it into the model (unknown keys
// skipped, defaults applied) and validates it. A text that does not parse or does
// not fit the model gives a Parse error; a broken cross-key rule a Validation error.
// No file access, no output.
qel::Result<Manifest, ManifestError> load_manifest(std::string_view text);

// The most a manifest file may hold: what any state file may (4 MiB). A manifest is
// a few kilobytes; a bigger file is refused before it is read into memory.
inline constexpr std::size_t manifest_file_limit = platform::fs::state_file_limit;
// The text of a manifest file; a file over the limit is refused, unread, with
// "{path} is larger than 4 MiB, too large for an adapter manifest; not read".
platform::fs::IoResult<std::string> read_manifest_file(const std::filesystem::path& path);

}  // namespace qel::runtime::manifest

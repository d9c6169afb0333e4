// Loading a manifest.toml text into the model.
#pragma once

#include <expected>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/manifest_validate.hpp"

namespace qel::runtime::manifest {

// Parses the whole text of a manifest.toml, reads it into the model (unknown keys
// skipped, defaults applied) and validates it. A text that does not parse or does
// not fit the model gives a Parse error; a broken cross-key rule a Validation error.
// No file access, no output.
qel::Result<Manifest, ManifestError> load_manifest(std::string_view text);

}  // namespace qel::runtime::manifest

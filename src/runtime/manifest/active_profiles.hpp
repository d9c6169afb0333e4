// active-profiles.toml: the runtime's active-profile pointers (harness name to the
// adapter spec that serves it), one top-level `key = "value"` line each.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "platform/result.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::manifest_doc {

// One line per entry in ascending byte order of the keys, each value a TOML string;
// a key that is not a bare TOML key is quoted. An empty map gives an empty text.
qel::Result<std::string, manifest_toml::WriteError> write_string_map(const std::map<std::string, std::string>& map);

// Reads a parsed file's root table as a map of names to strings; a refusal carries
// the file's text.
toml_doc::ReadResult<std::map<std::string, std::string>> read_string_map_document(toml_doc::Document doc);

}  // namespace qel::runtime::manifest_doc

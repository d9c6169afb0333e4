#include "runtime/manifest/active_profiles.hpp"

#include "platform/result.hpp"
#include "runtime/manifest/manifest_doc.hpp"

namespace qel::runtime::manifest_doc {

qel::Result<std::string, manifest_toml::WriteError> write_string_map(const std::map<std::string, std::string>& map) {
  std::string out;
  for (const auto& [k, v] : map) {
    auto key = toml_doc::key_text(k);
    auto value = toml_doc::basic_string(v);
    // Not UTF-8: the file would no longer parse, so nothing is written.
    if (!key || !value) return std::unexpected(manifest_toml::WriteError{"active profile pointer is not valid UTF-8"});
    out += *key + " = " + *value + "\n";
  }
  return out;
}

toml_doc::ReadResult<std::map<std::string, std::string>> read_string_map_document(toml_doc::Document doc) {
  auto m = read_string_map(std::move(doc.root));
  if (!m) m.error().source = std::move(doc.text);
  return m;
}

}  // namespace qel::runtime::manifest_doc

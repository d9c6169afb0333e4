#include "runtime/manifest_load.hpp"

#include "runtime/manifest_toml.hpp"
#include "runtime/toml_tree.hpp"

namespace qel::runtime::manifest {

std::expected<Manifest, ManifestError> load_manifest(std::string_view text) {
  // The parsed text is walked in the order it was written, so the first refused
  // entry of the file is the one reported.
  auto tree = toml_tree::parse(text);
  if (!tree) return std::unexpected(ManifestError::parse(tree.error().text(text)));
  auto m = manifest_toml::read_manifest(toml_tree::Value(std::move(*tree)), manifest_toml::ReadPath::Text);
  if (!m) return std::unexpected(ManifestError::parse(m.error().text()));
  if (auto v = validate_manifest(*m); !v) return std::unexpected(v.error());
  return std::move(*m);
}

}  // namespace qel::runtime::manifest

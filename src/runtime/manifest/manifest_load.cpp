#include "runtime/manifest/manifest_load.hpp"

#include "platform/result.hpp"
#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::manifest {

qel::Result<Manifest, ManifestError> load_manifest(std::string_view text) {
  // The layout-keeping document is walked in the order it was written, so the first
  // refused entry of the file is the one reported, shown with its line and carets.
  auto doc = toml_doc::parse(text);
  if (!doc) return std::unexpected(ManifestError::parse(doc.error().text()));
  auto m = manifest_doc::read_manifest_document(std::move(*doc));
  if (!m) return std::unexpected(ManifestError::parse(m.error().text()));
  if (auto v = validate_manifest(*m); !v) return std::unexpected(v.error());
  return std::move(*m);
}

platform::fs::IoResult<std::string> read_manifest_file(const std::filesystem::path& path) {
  auto text = platform::fs::read_state_file(path, manifest_file_limit);
  if (!text && platform::fs::is_too_large(text.error()))
    return std::unexpected(platform::io_error(platform::IoKind::InvalidData,
                                              path.string() + " is larger than " +
                                                  std::to_string(manifest_file_limit >> 20) +
                                                  " MiB, too large for an adapter manifest; not read"));
  // An error of the open itself (a device that cannot be opened, say) is named by its file.
  if (!text && !text.error().is(platform::IoKind::NotFound) &&
      text.error().text.find(path.string()) == std::string::npos)
    text.error().text = path.string() + ": " + text.error().text;
  return text;
}

}  // namespace qel::runtime::manifest

// Fuzzes a manifest.toml text on the layout-keeping document path, as adapters are
// loaded: the TOML parse, the document readers in text order, validation; and the
// profile overlay reader. Every refusal has a text. The value-tree path reads the
// same text in text order to the same manifest, or refuses it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "runtime/toml/toml_doc.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::fuzz::manifest_doc_target {

namespace toml_doc = qel::runtime::toml_doc;
namespace toml_tree = qel::runtime::toml_tree;
namespace md = qel::runtime::manifest_doc;
namespace mt = qel::runtime::manifest_toml;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

QEL_FUZZ_TARGET(manifest_doc) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml_doc::parse(text);
  if (!doc) {
    CHECK(!doc.error().text().empty());
    CHECK(!toml_tree::parse(text));
    return 0;
  }
  auto m = md::read_manifest_document(std::move(*doc));
  if (!m) CHECK(!m.error().text().empty());

  auto loaded = qel::runtime::manifest::load_manifest(text);
  if (!loaded) CHECK(!loaded.error().display().empty());
  CHECK(loaded.has_value() == (m && qel::runtime::manifest::validate_manifest(*m).has_value()));

  auto tree = toml_tree::parse(text);
  CHECK(tree);
  auto by_tree = mt::read_manifest(toml_tree::Value(std::move(*tree)), mt::ReadPath::Text);
  CHECK(by_tree.has_value() == m.has_value());
  if (m) CHECK(*by_tree == *m);

  auto overlay = md::read_profile_overlay(text);
  if (!overlay) CHECK(!overlay.error().text().empty());
  return 0;
}

}  // namespace qel::fuzz::manifest_doc_target

#undef CHECK

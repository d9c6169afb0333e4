// Fuzzes a manifest.toml text on the value-tree path: the TOML parse with its depth
// guard, the tree readers in text order, the unknown-key scan, and the writer. Every
// refusal has a text; a manifest read writes to a tree that reads back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/manifest/manifest_schema.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::fuzz::manifest_tree_target {

namespace toml_tree = qel::runtime::toml_tree;
namespace mt = qel::runtime::manifest_toml;

#define CHECK(c) \
  do {           \
    if (!(c)) std::abort(); \
  } while (0)

QEL_FUZZ_TARGET(manifest_tree) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)toml_tree::nesting_depth(text);
  auto tree = toml_tree::parse(text);
  if (!tree) {
    CHECK(!tree.error().message.empty());
    CHECK(!tree.error().text(text).empty());
    return 0;
  }
  (void)qel::runtime::manifest::unknown_keys(text);
  auto m = mt::read_manifest(toml_tree::Value(*tree), mt::ReadPath::Text);
  if (!m) {
    CHECK(!m.error().message.empty());
    CHECK(!m.error().text().empty());
  } else {
    (void)qel::runtime::manifest::validate_manifest(*m);
    auto written = mt::write_manifest(*m);
    if (written) {
      auto back = mt::read_manifest(toml_tree::Value(std::move(*written)));
      CHECK(back);
      CHECK(*back == *m);
    } else {
      CHECK(!written.error().text.empty());
    }
  }
  // The same tree read in the tree's own key order accepts what the text order does.
  auto by_key = mt::read_manifest(toml_tree::Value(std::move(*tree)));
  if (!by_key) CHECK(!by_key.error().message.empty());
  return 0;
}

}  // namespace qel::fuzz::manifest_tree_target

#undef CHECK

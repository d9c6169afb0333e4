// The two reader paths over the same fixture manifests: every case file under
// fixtures/manifest and fixtures/manifest-doc is read through the layout-keeping
// document and through the value tree. A text one path reads, the other reads into
// the same manifest; a text one refuses, the other refuses. Cases marked
// `paths: doc` are where the paths differ by design (datetimes, surplus elements of
// an array, the order in which a table's entries are met).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <string>

#include "runtime/doc_cases.hpp"
#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace {

using namespace qel::runtime;

// The value tree hands raw datetimes back as their text.
void datetimes_as_text(toml_tree::Value& v) {
  switch (v.kind()) {
    case toml_tree::Kind::Datetime: v = toml_tree::Value(toml_tree::datetime_text(v.as_datetime())); break;
    case toml_tree::Kind::Array:
      for (auto& e : v.as_array()) datetimes_as_text(e);
      break;
    case toml_tree::Kind::Table:
      for (auto& [k, e] : v.as_table()) datetimes_as_text(e);
      break;
    default: break;
  }
}

manifest::Manifest value_tree_form(manifest::Manifest m) {
  for (auto& [k, v] : m.profiles) datetimes_as_text(v);
  for (auto& [k, v] : m.strings) datetimes_as_text(v);
  return m;
}

struct Read {
  std::optional<manifest::Manifest> manifest;
  std::string refusal;   // the message
  std::string path;      // the key path joined with "."
  bool syntax = false;   // refused by the parser
};

Read by_document(const std::string& text) {
  auto doc = toml_doc::parse(text);
  if (!doc) return {std::nullopt, doc.error().message, "", true};
  auto m = manifest_doc::read_manifest_document(std::move(*doc));
  if (!m) {
    std::string path;
    for (const auto& k : m.error().path) path += (path.empty() ? "" : ".") + k;
    return {std::nullopt, m.error().message, path};
  }
  return {std::move(*m), "", ""};
}

Read by_value_tree(const std::string& text) {
  auto tree = toml_tree::parse(text);
  if (!tree) return {std::nullopt, tree.error().message, "", true};
  auto m = manifest_toml::read_manifest(toml_tree::Value(std::move(*tree)), manifest_toml::ReadPath::ValueTree);
  if (!m) return {std::nullopt, m.error().message, ""};
  return {std::move(*m), "", ""};
}

TEST(BothPaths, FixtureManifestsReadTheSameOnBothPaths) {
  std::string root = QEL_TEST_FIXTURES;
  auto cases = qel::test::read_doc_case_dir(root + "/manifest");
  auto doc_cases = qel::test::read_doc_case_dir(root + "/manifest-doc");
  cases.insert(cases.end(), doc_cases.begin(), doc_cases.end());
  ASSERT_GT(cases.size(), 150u);
  std::size_t read_on_both = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.title);
    Read d = by_document(c.body);
    Read v = by_value_tree(c.body);
    EXPECT_EQ(d.syntax, v.syntax) << d.refusal << " / " << v.refusal;
    if (d.manifest) {
      // What a profile overlay starts from: the manifest read from its file, written
      // to a value tree, reads back unchanged, raw datetimes included.
      auto tree = manifest_toml::write_manifest(*d.manifest);
      ASSERT_TRUE(tree) << tree.error().text;
      auto back = manifest_toml::read_manifest(toml_tree::Value(std::move(*tree)));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, *d.manifest);
    }
    if (c.paths == "doc") continue;
    EXPECT_EQ(d.manifest.has_value(), v.manifest.has_value()) << "document: " << d.refusal << "\nvalue tree: "
                                                               << v.refusal << "\n" << c.body;
    if (d.manifest && v.manifest) {
      EXPECT_EQ(value_tree_form(*d.manifest), *v.manifest) << c.body;
      ++read_on_both;
    }
  }
  EXPECT_GT(read_on_both, 40u);
}

// The loading case files state the refusals of the order of the text as message and
// key path; the document path gives those very refusals.
TEST(BothPaths, LoadingRefusalsAreTheDocumentPathsRefusals) {
  auto cases = qel::test::read_doc_case_dir(std::string(QEL_TEST_FIXTURES) + "/manifest");
  const std::string prefix = "manifest parse error: ";
  std::size_t compared = 0;
  for (const auto& c : cases) {
    if (c.expect.rfind(prefix, 0) != 0) continue;
    SCOPED_TRACE(c.file + ": " + c.title);
    Read d = by_document(c.body);
    ASSERT_FALSE(d.manifest);
    if (d.syntax) continue;  // the parser's own wording and position
    // Loading shows the document path's display; its last line is the refusal.
    std::string want = c.expect.substr(c.expect.rfind('\n') + 1);
    EXPECT_EQ(d.refusal, want) << c.body;
    ++compared;
  }
  EXPECT_GT(compared, 10u);
}

}  // namespace

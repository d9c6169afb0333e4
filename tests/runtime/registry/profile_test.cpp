// Profiles: overlay merging, the consent floors a profile may only tighten, dotted
// key paths and the profile-name rule.
#include "runtime/registry/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/manifest/manifest_load.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace {

namespace pr = qel::runtime::profile;
namespace mf = qel::runtime::manifest;
namespace tt = qel::runtime::toml_tree;

// These tests lay TOML overlays over a loaded base manifest and check the merged result or the
// exact refusal. Base manifests come from text through load_manifest and overlays from the TOML
// parser, and both meet in apply_profile, which merges, checks the consent floors and reads the
// result back as a manifest. The remaining tests call the pieces below that directly: the
// key-by-key merge, dotted key paths, file pointers and the name rule. Nothing is shared between
// tests, so they can run in any order.
mf::Manifest profile_load(const std::string& text) {
  auto m = mf::load_manifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *m : mf::Manifest{};
}

// A parse error is recorded as a failure but still yields an empty table, so the caller carries on
// with an overlay that changes nothing.
tt::Value overlay(const std::string& text) {
  auto t = tt::parse(text);
  EXPECT_TRUE(t) << text;
  return tt::Value(t ? *t : tt::Table{});
}

// This is a printf format as well as TOML: the two %s take the approval and the cap, in that
// order, and a literal percent sign added here would have to be doubled. The three hints and two
// profiles exist for the merge test.
const char* kShell = R"(
[adapter]
name = "sh"
kind = "shell"
version = "1.0"
min_qel_core_version = "0.1"
[shell]
spawn = "bash"
require_approval = "%s"
over_cap = "%s"
[[hints]]
keywords = ["a"]
text = "one"
[[hints]]
keywords = ["b"]
text = "two"
[[hints]]
keywords = ["c"]
text = "three"
[profiles.p1]
[profiles.p2]
)";

std::string shell_manifest(const char* approval, const char* over_cap) {
  // snprintf cuts longer text without an error, so the buffer has to grow with kShell.
  char buf[1024];
  std::snprintf(buf, sizeof buf, kShell, approval, over_cap);
  return buf;
}

}  // namespace

TEST(Profile, ConsentFloorsTightenButNeverLoosen) {
  struct Case {
    const char* base_approval;
    const char* base_cap;
    const char* overlay;
    const char* refusal;  // empty: accepted
  };
  // From lax to strict the approvals run none, remembered, always, and the caps run approve,
  // reject. An overlay may stay level or move up: approve over approve passes, while approve over
  // reject is refused.
  const Case cases[] = {
      {"always", "reject", "[shell]\nrequire_approval = \"remembered\"\n",
       "profile loosens a consent floor: require_approval Remembered is laxer than parent Always (tighten-only)"},
      {"none", "reject", "[shell]\nrequire_approval = \"always\"\n", ""},
      {"none", "reject", "[shell]\nover_cap = \"approve\"\n",
       "profile loosens a consent floor: over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"none", "approve", "[shell]\nover_cap = \"approve\"\n", ""},
      {"none", "approve", "[shell]\nover_cap = \"reject\"\n", ""},
      // Both loosened: only the approval floor is reported.
      {"remembered", "reject", "[shell]\nrequire_approval = \"none\"\nover_cap = \"approve\"\n",
       "profile loosens a consent floor: require_approval None is laxer than parent Remembered (tighten-only)"},
  };
  for (const auto& c : cases) {
    auto base = profile_load(shell_manifest(c.base_approval, c.base_cap));
    auto r = pr::apply_profile(base, overlay(c.overlay));
    if (*c.refusal) {
      ASSERT_FALSE(r) << c.overlay;
      EXPECT_EQ(r.error().display(), std::string("manifest invalid: ") + c.refusal);
    } else {
      EXPECT_TRUE(r) << c.overlay << (r ? "" : r.error().display());
    }
  }
}

TEST(Profile, NoFloorWithoutABaseShell) {
  auto base = profile_load("[adapter]\nname = \"h\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                   "[session.self]\ncommand = \"h\"\n");
  // A harness with a [shell] overlay breaks validation or not, but no floor applies.
  auto r = pr::apply_profile(base, overlay("[adapter]\nversion = \"2\"\n"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->adapter.version, "2");
  EXPECT_EQ(r->adapter.name, "h");  // the rest of [adapter] stays
}

TEST(Profile, MergeReplacesArraysWholeAndDropsShippedProfiles) {
  auto base = profile_load(shell_manifest("none", "reject"));
  ASSERT_EQ(base.hints.size(), 3u);
  ASSERT_EQ(base.profiles.size(), 2u);
  // An array is replaced, not appended to or matched by index: three base hints and one overlay
  // hint leave one.
  auto r = pr::apply_profile(base, overlay("[[hints]]\nkeywords = [\"z\"]\ntext = \"only\"\n"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hints.size(), 1u);
  EXPECT_EQ(r->hints[0].text, "only");
  // The overlay never mentions profiles, yet both are gone, so a merged manifest offers no further
  // profile to apply.
  EXPECT_TRUE(r->profiles.empty());
  // A table where a string belongs fails when the merged value is read back.
  auto bad = pr::apply_profile(base, overlay("[adapter.version]\nx = 1\n"));
  // The merge itself lets a table replace a string, so the error kind is Parse and not a merge
  // refusal.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, mf::ManifestError::Kind::Parse);
  // An unknown shipped profile.
  auto unknown = pr::apply_shipped_profile(base, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown adapter profile 'nope'");
}

TEST(Profile, MergeOverlayKeyByKey) {
  // Only a table over a table merges: "a" keeps x = 1, takes y = 20 and gains z = 30. Any other
  // pairing takes the overlay's value, so the text "s" becomes a table and the array shrinks from
  // three items to one.
  tt::Table base{{"a", tt::Value(tt::Table{{"x", 1}, {"y", 2}})}, {"s", "text"}, {"arr", tt::Array{1, 2, 3}}};
  tt::Table over{{"a", tt::Value(tt::Table{{"y", 20}, {"z", 30}})}, {"s", tt::Value(tt::Table{{"k", true}})},
                 {"arr", tt::Array{9}}};
  auto merged = pr::merge_overlay(tt::Value(base), tt::Value(over));
  tt::Table want{{"a", tt::Value(tt::Table{{"x", 1}, {"y", 20}, {"z", 30}})},
                 {"s", tt::Value(tt::Table{{"k", true}})},
                 {"arr", tt::Array{9}}};
  EXPECT_EQ(merged, tt::Value(want));
}

TEST(Profile, KeyPaths) {
  tt::Table t;
  // The table starts empty, so "a" and "a.b" are created on the way to the leaf.
  ASSERT_TRUE(pr::set_key_path(t, "a.b.c", "v"));
  const tt::Value* got = pr::get_key_path(t, "a.b.c");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->as_string(), "v");
  ASSERT_NE(pr::get_key_path(t, "a"), nullptr);
  EXPECT_TRUE(pr::get_key_path(t, "a")->is_table());

  tt::Table s{{"name", "text"}};
  auto crossing = pr::set_key_path(s, "name.inner", "v");
  ASSERT_FALSE(crossing);
  // The error names the segment that blocks the path, not the one that could not be reached.
  // Reading the same path gives null instead of an error.
  EXPECT_EQ(crossing.error().detail, "key path 'name.inner' traverses a non-table at 'name'");
  EXPECT_EQ(pr::get_key_path(s, "name.inner"), nullptr);

  // The table must stay empty, so the whole path has to be checked before anything is created;
  // otherwise "a." could leave an empty "a" behind.
  for (const char* path : {"a..b", ".a", "a.", ""}) {
    tt::Table e;
    auto r = pr::set_key_path(e, path, "v");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().detail, "invalid key path '" + std::string(path) + "': empty segment");
    EXPECT_TRUE(e.empty()) << path;
  }
}

TEST(Profile, PointerFileAndNameRule) {
  // A file pointer is a table whose one key is "file" with a string value. An extra key or a
  // number makes it ordinary data.
  EXPECT_EQ(pr::pointer_file(tt::Value(tt::Table{{"file", "a.md"}})), "a.md");
  EXPECT_FALSE(pr::pointer_file(tt::Value(tt::Table{{"file", "a.md"}, {"x", 1}})));
  EXPECT_FALSE(pr::pointer_file(tt::Value(tt::Table{{"file", 3}})));
  EXPECT_FALSE(pr::pointer_file(tt::Value("a.md")));

  for (const char* ok : {"dev", "a-b_c", "v1.2", "x.y.z"}) EXPECT_TRUE(pr::check_profile_name(ok)) << ok;
  // The last two names hold a no-break space (U+00A0) and an ideographic space (U+3000), so an
  // ASCII whitespace test is not enough. Their literals are split because the final b would be
  // taken as a hex digit.
  for (const char* bad : {"", ".", "..", "a:b", "a/b", "a\\b", "a b", "a\tb", "a\xC2\xA0" "b", "a\xE3\x80\x80" "b"})
    EXPECT_FALSE(pr::check_profile_name(bad)) << bad;
}

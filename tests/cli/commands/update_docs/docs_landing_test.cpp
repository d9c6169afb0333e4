/*
 * Checks how a staged documentation bundle is unpacked over the docs folder of a temporary home.
 * The fixture builds a real archive with tar, signs metadata naming its digest and stages both;
 * the landing then runs with its output captured. One test follows a success and its cleanup, the
 * other runs through refusals, which must leave both the old docs and the staged bundle as they
 * were.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cli/commands/update_docs/update_common.hpp"
#include "cli/home.hpp"
#include "client/update/selfupdate.hpp"
#include "support/files.hpp"
#include "support/release_signer.hpp"
#include "wire/files/release_records.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;
namespace su = client::selfupdate;

// Maps relative path to content, so one comparison finds missing, extra and changed files. The
// error_code overloads don't throw: a missing root gives an empty map.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = test::slurp(it->path());
  return out;
}

struct Landed {
  std::string out, err;
};
Landed land(const fs::path& releases) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  land_staged_docs(releases);
  Landed l;
  l.out = ::testing::internal::GetCapturedStdout();
  l.err = ::testing::internal::GetCapturedStderr();
  return l;
}

class DocsLanding : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.made()); }

  // A gzip'd tar of `tree`.
  std::string tarball(const std::map<std::string, std::string>& tree) {
    const fs::path src = home_.path() / "src";
    // A second call in the same test must not pack files left by the first.
    fs::remove_all(src);
    for (const auto& [rel, bytes] : tree) test::put(src / rel, bytes);
    const fs::path out = home_.path() / "bundle.tgz";
    // Changing into the folder first keeps the archive's names relative. The unquoted * is
    // expanded by the shell, so the tree needs at least one entry, and top-level names starting
    // with a dot are left out.
    EXPECT_EQ(std::system(("cd '" + src.string() + "' && tar -czf '" + out.string() + "' *").c_str()), 0);
    return test::slurp(out);
  }
  // A staged set whose docs entry is the digest of `signed_bundle`, and `bundle` staged.
  void stage(const std::string& signed_bundle, const std::string& bundle) {
    // Passing two different strings makes the staged bytes disagree with the signed digest;
    // passing the same one twice gives a valid set.
    test::SetSpec s;
    s.artifacts["x86_64-unknown-linux-gnu"] = {"qel", "bin"};
    s.docs = {{"docs.tar.gz", signed_bundle}};
    const auto meta = test::set_metadata(s, signer_.key_id);
    ASSERT_TRUE(su::stage_update_set(releases_, {meta, signer_.sign_hex(meta)}, {{"x86_64-unknown-linux-gnu", "bin"}}));
    ASSERT_TRUE(su::write_staged_docs(releases_, bundle));
  }

  // Members are initialised in declaration order, so home_ has to stay above the two paths derived
  // from it.
  testing::TempHome home_;
  test::ReleaseSigner signer_;
  const fs::path releases_ = home_.path() / "releases";
  const fs::path docs_ = home_.path() / "docs";
};

TEST_F(DocsLanding, TheBundleReplacesTheDocsAndLeftoversGo) {
  test::put(docs_ / "old.md", "old\n");
  // Remains of an interrupted landing: they must neither block this one nor end up in the new
  // docs.
  test::put(home_.path() / "docs.new" / "stale", "x");
  test::put(home_.path() / "docs.old" / "stale", "y");
  const std::string bundle = tarball({{"index.md", "# new\n"}});
  stage(bundle, bundle);
  auto l = land(releases_);
  EXPECT_EQ(l.out, "UPDATE_DOCS_LANDED: " + docs_.string() + "\n");
  EXPECT_EQ(l.err, "");
  // Comparing the whole map shows that old.md is gone, so the folder is replaced and not merged.
  EXPECT_EQ(files_under(docs_), (std::map<std::string, std::string>{{"index.md", "# new\n"}}));
  EXPECT_FALSE(fs::exists(home_.path() / "docs.new"));
  EXPECT_FALSE(fs::exists(home_.path() / "docs.old"));
  EXPECT_FALSE(fs::exists(su::staged_docs_path(releases_)));

  // Nothing staged any more: nothing to say.
  auto again = land(releases_);
  EXPECT_EQ(again.out + again.err, "");
}

// Every skip keeps the old docs and the staged bundle for the next apply.
TEST_F(DocsLanding, ASkippedLandingKeepsTheOldDocsAndTheBundle) {
  const std::string retry = " \u2014 docs retry next fetch\n";
  const std::string reverify =
      "UPDATE_DOCS_SKIPPED: staged docs bundle failed re-verification against the signed set" + retry;
  const std::string good = tarball({{"index.md", "# new\n"}});
  // Its digest is the signed one, so it passes verification and fails only when tar reads it.
  const std::string not_gzip = "signed, but not an archive";

  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string err_prefix;
  };
  // The second case stages an intact bundle, but beside a single release rather than a set.
  // Without a signed set to vouch for the docs, it is refused with the same text as altered bytes.
  const std::vector<Case> cases = {
      {"a bundle other than the signed one", [&] { stage(good, good + "x"); }, reverify},
      {"a single release staged beside it",
       [&] {
         const auto meta = test::single_metadata(signer_.key_id, 2, "bin");
         auto env = wire::SignedRelease::from_json(signer_.envelope(meta));
         ASSERT_TRUE(env);
         ASSERT_TRUE(su::stage_single_release(releases_, *env, "bin"));
         ASSERT_TRUE(su::write_staged_docs(releases_, good));
       },
       reverify},
      {"a signed bundle that tar cannot read", [&] { stage(not_gzip, not_gzip); }, "UPDATE_DOCS_SKIPPED: tar exit Some(2): "},
  };
  for (const auto& c : cases) {
    // Both folders are reset, so a case can't pass on what the one before it left behind.
    fs::remove_all(releases_);
    fs::remove_all(docs_);
    test::put(docs_ / "old.md", "old\n");
    c.arrange();
    // Read after staging and before landing, to prove below that the bundle was not touched.
    const std::string staged = test::slurp(su::staged_docs_path(releases_));
    auto l = land(releases_);
    EXPECT_EQ(l.out, "") << c.what;
    // Prefix and suffix are checked apart because tar's own message may stand between them.
    EXPECT_EQ(l.err.rfind(c.err_prefix, 0), 0u) << c.what << "\n" << l.err;
    EXPECT_TRUE(l.err.ends_with(retry)) << c.what << "\n" << l.err;
    EXPECT_EQ(files_under(docs_), (std::map<std::string, std::string>{{"old.md", "old\n"}})) << c.what;
    // A failed unpacking must not leave its working folder behind.
    EXPECT_FALSE(fs::exists(home_.path() / "docs.new")) << c.what;
    EXPECT_EQ(test::slurp(su::staged_docs_path(releases_)), staged) << c.what;
  }
}

}  // namespace
}  // namespace qel::cli

/*
 * Runs `psyche_download` against temporary homes and drop directories and compares its exit code,
 * standard output and standard error word for word. Context slices go to standard output, while
 * notices go to standard error or, for a standing ingest fault, ahead of the context when there is
 * one. Drop files are looked for under the endpoint's recorded cwd and then under the process's
 * current directory, so one test changes that directory for its duration. `resolve_drop_file`,
 * which makes that choice, is also tested directly.
 */
#include "cli/api/api_psyche_download.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "store/context/commune_intent.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {
namespace api_psyche_download_test {

// One call's exit code and both of its streams, kept apart because the tests check which stream a
// message goes to.
struct Ran {
  int code;
  std::string out, err;
};

// Both captures are started before `f` runs and ended after it, since googletest allows one active
// capture per stream. The closing braces evaluate left to right, so `code` is set before standard
// error is collected.
template <class F>
Ran captured(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Runs in `dir` as the process's current directory, then goes back.
struct InDir {
  // The member initializer runs before the constructor body, so this holds the old directory and
  // not `dir`.
  fs::path before = fs::current_path();
  explicit InDir(const fs::path& dir) { fs::current_path(dir); }
  ~InDir() { fs::current_path(before); }
};

// Sets the two drop directories of the manifest. A relative value is joined to a base directory,
// an absolute one stands by itself.
qel::runtime::manifest::Manifest drops(std::string commune, std::string signoff) {
  qel::runtime::manifest::Manifest m;
  m.session.commune_dir = std::move(commune);
  m.session.signoff_dir = std::move(signoff);
  return m;
}

TEST(PsycheDownload, RoleOnlyAndNothingAtAll) {
  TempHome home;
  home.perch("a");
  auto none = captured([] { return psyche_download("a", nullptr); });
  // Having no context is not a failure: the code is 0 and standard output stays empty, with the
  // note on standard error.
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "NO-CONTEXT:a\n");

  home.write("tracked/agents/a/live-role.md", "the reviewer");
  auto role = captured([] { return psyche_download("a", nullptr); });
  EXPECT_EQ(role.code, 0);
  EXPECT_EQ(role.out, "<live-role>\nthe reviewer\n</live-role>\n");
  EXPECT_EQ(role.err, "");
}

TEST(PsycheDownload, DropsUnderTheCwdArePendingAndOnesBesideTheProcessAreUnspooled) {
  TempHome home;
  qel::test::TempDir work{"qel-drop-cwd"}, elsewhere{"qel-drop-here"};
  // The endpoint is registered in `work`, while the process will run in `elsewhere`. This split is
  // what makes a drop misplaced.
  home.perch("a", ",\"cwd\":\"" + work.path().string() + "\"");
  const auto m = drops(".drops", ".drops");
  fs::create_directories(work.path() / ".drops");
  fs::create_directories(elsewhere.path() / ".drops");
  // The signoff exists under both directories and the commune under `elsewhere` alone. So one call
  // shows both the cwd copy winning and the fallback being reported.
  ASSERT_TRUE(qel::platform::fs::write_file(work.path() / ".drops" / "a-signoff.md", "  signed off \n"));
  ASSERT_TRUE(qel::platform::fs::write_file(elsewhere.path() / ".drops" / "a-commune.md", "stray"));
  ASSERT_TRUE(qel::platform::fs::write_file(elsewhere.path() / ".drops" / "a-signoff.md", "ignored: the cwd one wins"));
  // Declared after the temporary directories, so it is destroyed first and the process has left
  // `elsewhere` before that directory goes away.
  InDir here(elsewhere.path());
  auto r = captured([&] { return psyche_download("a", &m); });
  const std::string stray = (elsewhere.path() / ".drops" / "a-commune.md").string();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "COMMUNE_UNSPOOLED:a: this commune was written outside the endpoint's registered drop dir, so it was NEVER "
            "ingested and the durable context below does not contain it — nothing failed, which is why nothing "
            "reported it. Read it directly: " + stray + "\n");
  EXPECT_EQ(r.out,
            "<unspooled-commune>\nThis was written outside the endpoint's registered drop dir and was NEVER ingested, "
            "so the durable context above is STALE — it does not include any of what follows, and will not until "
            "this file is dropped in the watched dir. Source: " + stray + "\nstray\n</unspooled-commune>\n"
            "<pending-signoff>\nsigned off\n</pending-signoff>\n");

  // A drop of white space only gives no slice.
  ASSERT_TRUE(qel::platform::fs::write_file(elsewhere.path() / ".drops" / "a-commune.md", " \n\t"));
  // The signoff still comes out, trimmed from "  signed off \n", so a blank commune drops its own
  // slice without stopping the rest.
  auto blank = captured([&] { return psyche_download("a", &m); });
  EXPECT_EQ(blank.out, "<pending-signoff>\nsigned off\n</pending-signoff>\n");
}

TEST(PsycheDownload, ResolvingADropFile) {
  qel::test::TempDir work{"qel-drop-a"}, other{"qel-drop-b"};
  fs::create_directories(other.path() / "d");
  ASSERT_TRUE(qel::platform::fs::write_file(other.path() / "d" / "x.md", "b"));
  // Neither exists: the cwd candidate, not a fallback.
  auto a = resolve_drop_file(work.path(), std::nullopt, "d", "x.md");
  // A path is returned even though no file is there, so a result does not prove that the file
  // exists.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, work.path() / "d" / "x.md");
  EXPECT_FALSE(a->unspooled);
  // Only the current directory's exists: that one, as a fallback.
  auto b = resolve_drop_file(work.path(), other.path(), "d", "x.md");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, other.path() / "d" / "x.md");
  EXPECT_TRUE(b->unspooled);
  // No cwd and a relative setting: only the fallback can be found.
  EXPECT_TRUE(resolve_drop_file(std::nullopt, other.path(), "d", "x.md")->unspooled);
  // A relative setting with no base to join gives no result at all.
  EXPECT_FALSE(resolve_drop_file(std::nullopt, std::nullopt, "d", "x.md"));
  // d/x.md does exist under `other`, but without a configured directory nothing is looked up.
  EXPECT_FALSE(resolve_drop_file(work.path(), other.path(), std::nullopt, "x.md"));
  // Both bases the same: the file is where it belongs.
  EXPECT_FALSE(resolve_drop_file(other.path(), other.path(), "d", "x.md")->unspooled);
}

TEST(PsycheDownload, NeverIngestedAndIngestFaultNotices) {
  TempHome home;
  // The notice quotes the ingest slot's "disk full", not the outer reason "r". One attempt also
  // brings out the singular "1 consecutive attempt".
  home.perch("a", ",\"psyche_host_error\":{\"reason\":\"r\",\"ts\":\"T1\",\"attempts\":1,\"slots\":{\"ingest\":\"disk full\"}}");
  // Absolute directories that do not exist keep drop slices out of the output, leaving the notices
  // alone.
  const auto m = drops("/nonexistent-drops", "/nonexistent-drops");
  const auto dir = perch::endpoint_dir("a");
  const std::uint64_t now = qel::platform::clock::now_ms();
  // The intent is 10000 ms old with a bound of 5 seconds, so its time has run out and no commune
  // came. The 60 second bound further down leaves the same age within its time.
  ASSERT_TRUE(qel::store::commune_intent::write(dir, {"compact", now - 10000, 5}));
  auto r = captured([&] { return psyche_download("a", &m); });
  // The long runs of spaces inside these strings are part of the expected text. Tidying them here
  // makes the comparison fail.
  const std::string never =
      "COMMUNE_NEVER_INGESTED:a: a commune was expected from the compact fire and never          arrived — the "
      "summarizer was killed at its 5s bound before writing anything, so          there is no file to recover and "
      "the durable context below does NOT include that          work. You may be resuming STALE.\n";
  const std::string fault =
      "COMMUNE_INGEST_FAULT:a: this endpoint's commune ingest is FAILING and the fault          still stands (disk "
      "full; 1 consecutive attempt; last at T1), so a commune you          dropped may have been picked up and then "
      "failed to reach the durable tiers — treat          the context below as possibly BEHIND your last commune, "
      "and re-state anything you          cannot see in it.\n";
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // Without a context all three notices go to standard error, in this order, and standard output
  // stays empty.
  EXPECT_EQ(r.err, never + fault + "NO-CONTEXT:a\n");

  // A budget not yet spent gives no notice; with a context the fault goes before it.
  ASSERT_TRUE(qel::store::commune_intent::write(dir, {"compact", now - 10000, 60}));
  home.write("tracked/agents/a/live-context.md", "ctx");
  auto with = captured([&] { return psyche_download("a", &m); });
  EXPECT_EQ(with.err, "");
  EXPECT_EQ(with.out, fault + "<live-context>\nctx\n</live-context>\n");
}

}  // namespace api_psyche_download_test
}  // namespace

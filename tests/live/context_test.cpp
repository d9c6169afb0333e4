/*
 * Checks the context block that is built for an endpoint, the warnings that say the block may be
 * out of date, and the small helpers under both. The block tests write role, context and drop
 * files, build the block and then read the endpoint's digest log to see whether a record was left.
 * The warning tests mostly pass plain values and times as arguments, so no test has to wait for a
 * clock. Tests that touch files make a TempHome before they ask for any path.
 */
#include "live/context.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "live/live_home.hpp"
#include "store/context/contextstore.hpp"

using namespace qel::live;
namespace fs = std::filesystem;
namespace perch = qel::store::perch;
namespace cs = qel::store::contextstore;

namespace {

// Creates the parent directories because a new home has none of the nested ones. The stream is a
// temporary, so the text is flushed and the file closed before the next statement reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A log that does not exist gives an empty string, so a missing record shows up as a failed search
// and not as an error here.
std::string digest_log(const std::string& id) {
  std::ifstream in(perch::endpoint_dir(id) / "digest.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ContextBlock, NothingToSayIsNoneAndLeavesNoRecord) {
  qel::test::TempHome home;
  EXPECT_FALSE(build_context_block("alpha", "proj", std::nullopt, std::nullopt));
  // The file exists and is not empty, but once the marker is taken out only whitespace is left,
  // which counts as nothing to say.
  write(home.path() / "drop/alpha-commune.md", " \n !!checkpoint!! \n");
  EXPECT_FALSE(build_context_block("alpha", "proj", DropFileRef{home.path() / "drop/alpha-commune.md"}, std::nullopt));
  // Looked at after both calls, so it holds for the case without files and for the blank commune.
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("alpha") / "digest.log"));
}

TEST(ContextBlock, SectionsInOrderWithTheirTags) {
  qel::test::TempHome home;
  const auto tracked = perch::tracked_dir();
  // Only the end is trimmed: the two leading spaces stay in the expected block, the extra blank
  // line goes.
  write(tracked / "agents/alpha/live-role.md", "  You review code.\n\n");
  // Unlike a blank commune, a blank live context file keeps its section, with an empty line
  // between the tags.
  write(cs::live_context_path(tracked, "alpha"), " \n\n  ");
  write(cs::project_context_path(tracked, "proj", "alpha"), "proj notes\n");
  write(home.path() / "drop/alpha-commune.md", "word !!checkpoint!! word\n");
  write(home.path() / "elsewhere/alpha-signoff.md", "two  spaces\n");
  // The flag after the path picks the section: false gives pending-commune, true gives the
  // unspooled one with its explanation and source path.
  auto block = build_context_block("alpha", "proj", DropFileRef{home.path() / "drop/alpha-commune.md", false},
                                   DropFileRef{home.path() / "elsewhere/alpha-signoff.md", true});
  ASSERT_TRUE(block);
  // The whole block is compared, so a change in section order, wording or a single newline fails
  // the test.
  const std::string expected =
      "<live-role>\n  You review code.\n</live-role>\n"
      "<live-context>\n\n</live-context>\n"
      "<project-context>\nproj notes\n</project-context>\n"
      "<pending-commune>\nword word\n</pending-commune>\n"
      "<unspooled-signoff>\n"
      "This was written outside the endpoint's registered drop dir and was NEVER ingested, so the durable context "
      "above is STALE — it does not include any of what follows, and will not until this file is dropped in the "
      "watched dir. Source: " +
      (home.path() / "elsewhere/alpha-signoff.md").string() +
      "\ntwo  spaces\n</unspooled-signoff>\n";
  EXPECT_EQ(*block, expected);
  auto log = digest_log("alpha");
  // The record carries a fixed summary of what was downloaded, not the text of the block.
  EXPECT_NE(log.find("\"context_kind\":\"psyche_download\",\"body\":\"downloaded Psyche context (role/live/project)\""),
            std::string::npos)
      << log;
  // The engine room has a role of its own without any file.
  auto er = build_context_block("engine-room", "", std::nullopt, std::nullopt);
  ASSERT_TRUE(er);
  EXPECT_TRUE(er->starts_with("<live-role>\n")) << *er;
}

// A marker takes one space before it along: three spaces and a marker become two spaces. Double
// spaces elsewhere stay, and two markers back to back both go.
TEST(ContextBlock, CheckpointMarkers) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {Case{"a  b", "a  b"}, Case{"a !!checkpoint!! b", "a b"}, Case{"a   !!checkpoint!!b", "a  b"},
                        Case{"!!checkpoint!!", ""}, Case{"x!!checkpoint!!!!checkpoint!!y", "xy"}})
    EXPECT_EQ(strip_checkpoint_markers(c.in), c.out) << c.in;
}

TEST(ContextBlock, StalenessWarnings) {
  qel::test::TempHome home;
  const auto drop = home.path() / "out/alpha-commune.md";
  write(drop, "x");
  auto w = unspooled_warning("alpha", "commune", DropFileRef{drop, true});
  ASSERT_TRUE(w);
  EXPECT_EQ(*w,
            "COMMUNE_UNSPOOLED:alpha: this commune was written outside the endpoint's registered drop dir, so it "
            "was NEVER ingested and the durable context below does not contain it — nothing failed, which is why "
            "nothing reported it. Read it directly: " +
                drop.string());
  EXPECT_FALSE(unspooled_warning("alpha", "commune", DropFileRef{drop, false}));
  EXPECT_FALSE(unspooled_warning("alpha", "signoff", DropFileRef{home.path() / "gone.md", true}));
  // This path is the directory that holds the drop file. It exists but is no file to read, so it
  // gives no warning, like the missing file above.
  EXPECT_FALSE(unspooled_warning("alpha", "signoff", DropFileRef{home.path() / "out", true}));

  qel::store::PsycheHostError fault{"r", "2026-01-02T03:04:05Z", 1, {{"ingest", "ingest: boom"}}};
  // The runs of spaces inside the sentence are part of the text and are compared as they stand.
  EXPECT_EQ(*ingest_fault_warning("alpha", fault),
            "COMMUNE_INGEST_FAULT:alpha: this endpoint's commune ingest is FAILING and the fault          still "
            "stands (ingest: boom; 1 consecutive attempt; last at 2026-01-02T03:04:05Z), so a commune you          "
            "dropped may have been picked up and then failed to reach the durable tiers — treat          the "
            "context below as possibly BEHIND your last commune, and re-state anything you          cannot see in "
            "it.");
  // The semicolon in the searched text pins the plural; one attempt is worded without the "s"
  // above.
  fault.attempts = 2;
  EXPECT_NE(ingest_fault_warning("alpha", fault)->find("2 consecutive attempts;"), std::string::npos);
  // Only a fault in the "ingest" slot counts here; the same fault with just a "turn" slot gives no
  // warning.
  fault.slots = {{"turn", "t"}};
  EXPECT_FALSE(ingest_fault_warning("alpha", fault));
  EXPECT_FALSE(ingest_fault_warning("alpha", std::nullopt));

  // The fire time is in milliseconds and the bound in seconds: 10,000 + 90 * 1000 = 100,000. At
  // exactly that time there is no warning yet, one millisecond later there is.
  qel::store::CommuneIntent intent{"pulse", 10'000, 90};
  EXPECT_FALSE(never_ingested_warning("alpha", intent, std::nullopt, 10'000 + 90'000));
  auto late = never_ingested_warning("alpha", intent, std::nullopt, 10'000 + 90'001);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late,
            "COMMUNE_NEVER_INGESTED:alpha: a commune was expected from the pulse fire and never          arrived — "
            "the summarizer was killed at its 90s bound before writing anything, so          there is no file to "
            "recover and the durable context below does NOT include that          work. You may be resuming STALE.");
  // A commune file that is present silences the warning, however late it is.
  EXPECT_FALSE(never_ingested_warning("alpha", intent, DropFileRef{drop, false}, 10'000 + 90'001));
  // Now lies before the fire time. An unsigned difference would wrap to a huge age and raise a
  // false warning.
  EXPECT_FALSE(never_ingested_warning("alpha", qel::store::CommuneIntent{"pulse", 500'000, 90}, std::nullopt, 100));
  // The bound times 1000 does not fit in 64 bits. Wrapped, it would be 2^64 - 600, just below the
  // given time, and the warning would appear wrongly.
  EXPECT_FALSE(
      never_ingested_warning("alpha", qel::store::CommuneIntent{"pulse", 0, UINT64_MAX / 10}, std::nullopt, UINT64_MAX));
  EXPECT_FALSE(never_ingested_warning("alpha", std::nullopt, std::nullopt, 1'000'000));
}

TEST(ContextBlock, RecordBodyIsFoldedAndCut) {
  qel::test::TempHome home;
  std::string body;
  // Each round ends in three whitespace characters that fold into one space, and the last run is
  // dropped: 250 letters and 249 spaces make 499 characters.
  for (int i = 0; i < 250; ++i) body += "x \n\t";
  append_context_record("alpha", "echo_commune", body);
  std::string expected_body;
  for (int i = 0; i < 250; ++i) expected_body += i ? " x" : "x";
  // The cut comes after the folding. Character 200 is a space, and it stays in front of the
  // ellipsis.
  expected_body = expected_body.substr(0, 200) + "\u2026";
  auto log = digest_log("alpha");
  EXPECT_NE(log.find("\"body\":\"" + expected_body + "\""), std::string::npos) << log;
}

TEST(ContextBlock, ResolvePath) {
  // An absolute path needs no base directory; a relative one without a base gives no path at all.
  EXPECT_EQ(resolve_path("/abs/d", std::nullopt), fs::path("/abs/d"));
  EXPECT_EQ(resolve_path("rel/d", fs::path("/work")), fs::path("/work/rel/d"));
  EXPECT_FALSE(resolve_path("rel/d", std::nullopt));
}

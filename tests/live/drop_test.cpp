/*
 * Follows commune and sign-off files from a drop directory into the context files: sweep_drop_dir
 * reads them, the live and project parts are written under a header line, and each write becomes a
 * git commit. Further tests call write_context_file directly, for the rule that a recent direct
 * write beats an llm one and for the version vector in the header. The last test covers the small
 * marker files. Times are passed in as numbers or worked out from a file's birth time, so nothing
 * sleeps.
 */
#include "live/drop.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "live/live_home.hpp"
#include "platform/clipboard.hpp"
#include "store/context/contextstore.hpp"
#include "store/identity/node_key.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace perch = qel::store::perch;
namespace cs = qel::store::contextstore;
namespace cm = qel::store::contextmeta;

namespace {
namespace drop_test {

using namespace qel::live;

// An empty text still creates the file, which is all that the marker files below need.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The subjects of the context branches' own commits (their seed commits left out),
// oldest first, branch after branch.
std::vector<std::string> commit_subjects(std::initializer_list<std::string> branches = {"a-alpha"}) {
  std::vector<std::string> out;
  for (const auto& branch : branches) {
    auto run = qel::platform::run_captured(
        {"git", "-C", (perch::tracked_dir() / ".seed.git").string(), "log", "--reverse", "--format=%s", branch}, 10s);
    // A branch that does not exist makes git fail and adds nothing, so the comparison in the test
    // shows the missing subjects.
    if (!run || run->exit_code != 0) continue;
    std::stringstream ss(run->out);
    for (std::string l; std::getline(ss, l);)
      if (!l.starts_with("seed ")) out.push_back(l);
  }
  return out;
}

// The text after the header line.
std::string body_of(const fs::path& p) {
  // Without a newline, find gives npos and adding 1 wraps to 0, so the whole text comes back.
  auto t = read(p);
  return t.substr(t.find('\n') + 1);
}

TEST(DropFiles, HeaderRoundTrip) {
  // The vector is given as bb, aa and rendered as aa, bb, so equal vectors give equal header
  // lines.
  cm::ContextHeader h{cm::ContextSource::Llm, 42, std::string(64, 'a'), {{"bb", 2}, {"aa", 7}}};
  const auto line = cm::render_header(h);
  EXPECT_EQ(line, "<!-- qel:source=llm qel:routed_at_ms=42 qel:node=" + std::string(64, 'a') +
                      " qel:vector=aa:7,bb:2 -->");
  EXPECT_EQ(cm::parse_header(line + "\nbody"), h);
  // An absent node and an empty vector leave out their fields altogether.
  EXPECT_EQ(cm::render_header({cm::ContextSource::Direct, 5, std::nullopt, {}}), "<!-- qel:source=direct qel:routed_at_ms=5 -->");
  // Each line lacks something required: the comment form, the source, a known source, or the time.
  for (const char* bad : {"# title", "<!-- qel:routed_at_ms=5 -->", "<!-- qel:source=human qel:routed_at_ms=5 -->",
                          "<!-- qel:source=llm -->"})
    EXPECT_FALSE(cm::parse_header(bad)) << bad;
  // Spaces around the line, an unknown word, another field order and a plus sign are all accepted.
  EXPECT_EQ(cm::parse_header("  <!-- x qel:routed_at_ms=+9 qel:source=direct -->  ")->routed_at_ms, 9u);
}

TEST(DropFiles, PlainCommuneGoesWholeIntoLiveContextAndIsCommitted) {
  qel::test::TempHome home;
  const auto drop = home.path() / "drop";
  // The directory has not been created yet, and that gives an empty list, not an error.
  EXPECT_TRUE(sweep_drop_dir(drop, "alpha", "proj", 1000, 5000)->empty());
  write(drop / "alpha-commune.md", "  remember this\n");
  auto swept = sweep_drop_dir(drop, "alpha", "proj", 1000, 5000);
  ASSERT_TRUE(swept) << swept.error();
  ASSERT_EQ(swept->size(), 1u);
  const auto& e = (*swept)[0];
  EXPECT_EQ(e.kind, DropKind::Commune);
  EXPECT_FALSE(e.deferred);
  // The event carries the file's text untouched, while the body stored below is trimmed.
  EXPECT_EQ(e.text, "  remember this\n");
  ASSERT_EQ(e.outcomes.size(), 1u);
  // The write went through and bears the time given to the sweep, 1000, which the header repeats.
  EXPECT_EQ(e.outcomes[0], (IngestOutcome{{true, 1000}, IngestTarget::Live}));
  // The drop file must go once it is taken in, or the next sweep would ingest it again.
  EXPECT_FALSE(fs::exists(drop / "alpha-commune.md"));
  const auto live = cs::live_context_path(perch::tracked_dir(), "alpha");
  EXPECT_EQ(body_of(live), "remember this");
  EXPECT_TRUE(read(live).starts_with("<!-- qel:source=llm qel:routed_at_ms=1000")) << read(live);
  EXPECT_EQ(commit_subjects(), (std::vector<std::string>{"commune: live (alpha)"}));
}

TEST(DropFiles, BothPartsWithAKeyOrAProjectRemainderWithout) {
  qel::test::TempHome home;
  const auto drop = home.path() / "drop";
  // Text outside the two tags is dropped, and the parts are stored without the whitespace inside
  // their tags.
  const std::string text = "ignored <live-context> L1 </live-context> between <project-context>\nP1\n</project-context>";
  write(drop / "alpha-commune.md", text);
  auto swept = sweep_drop_dir(drop, "alpha", "proj", 2000, 0);
  ASSERT_TRUE(swept) << swept.error();
  ASSERT_EQ((*swept)[0].outcomes.size(), 2u);
  EXPECT_EQ((*swept)[0].outcomes[1].target, IngestTarget::Project);
  EXPECT_EQ(body_of(cs::live_context_path(perch::tracked_dir(), "alpha")), "L1");
  EXPECT_EQ(body_of(cs::project_context_path(perch::tracked_dir(), "proj", "alpha")), "P1");
  // The two parts are committed on separate branches, one for the agent and one for the project.
  EXPECT_EQ(commit_subjects({"a-alpha", "p-proj"}),
            (std::vector<std::string>{"commune: live (alpha)", "commune: project (alpha)"}));
  EXPECT_FALSE(fs::exists(drop / "alpha-commune.md"));

  // Without a project key the project part stays behind in the commune file.
  write(drop / "alpha-commune.md", "<live-context>L2</live-context><project-context>P2</project-context>");
  // The capture spans both sweeps, so the count further down covers the two together.
  testing::internal::CaptureStderr();
  // This sweep stores L2 and leaves only the project part in the file; the second one finds just
  // that remainder and defers it again.
  auto first = sweep_drop_dir(drop, "alpha", "", 3000, 0);
  auto second = sweep_drop_dir(drop, "alpha", "", 4000, 0);
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)[0].deferred);
  EXPECT_TRUE((*second)[0].deferred);
  EXPECT_EQ(read(drop / "alpha-commune.md"), "<project-context>\nP2\n</project-context>\n");
  // The second sweep saw no live part, and that must not blank the live context.
  EXPECT_EQ(body_of(cs::live_context_path(perch::tracked_dir(), "alpha")), "L2");
  std::size_t lines = 0;
  // Counts the notices in the captured text: two sweeps deferred the same remainder, but it is
  // reported once.
  for (std::size_t p = 0; (p = err.find("COMMUNE_PROJECT_DEFERRED:alpha: ", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << err;

  // A sign-off's remainder moves into the commune file and the sign-off goes.
  write(drop / "alpha-signoff.md", "<project-context>S</project-context>");
  // The old remainder is removed first, so what the commune file holds afterwards can only come
  // from the sign-off.
  fs::remove(drop / "alpha-commune.md");
  auto s = sweep_drop_dir(drop, "alpha", "", 5000, 0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].kind, DropKind::Signoff);
  EXPECT_FALSE(fs::exists(drop / "alpha-signoff.md"));
  EXPECT_EQ(read(drop / "alpha-commune.md"), "<project-context>\nS\n</project-context>\n");
}

TEST(DropFiles, BlankAfterMarkersWritesNothing) {
  qel::test::TempHome home;
  const auto drop = home.path() / "drop";
  write(drop / "alpha-commune.md", "!!checkpoint!!");
  auto swept = sweep_drop_dir(drop, "alpha", "proj", 1000, 0);
  ASSERT_TRUE(swept);
  // The sweep still reports the file, but with no outcomes. Writing the empty text would have
  // replaced the context with nothing.
  EXPECT_TRUE((*swept)[0].outcomes.empty());
  EXPECT_FALSE(fs::exists(cs::live_context_path(perch::tracked_dir(), "alpha")));
}

TEST(DropFiles, DirectWritesWinInsideTheWindow) {
  qel::test::TempHome home;
  const auto path = cs::live_context_path(perch::tracked_dir(), "alpha");
  // The false marks this as a direct write. Made at 10,000 with a window of 5000, it holds off llm
  // writes until 15,000.
  ASSERT_TRUE(write_context_file(path, "by hand", false, 10'000, 5000, std::nullopt));
  testing::internal::CaptureStderr();
  auto held = write_context_file(path, "by llm", true, 10'100, 5000, std::nullopt);
  const auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(held);
  // Held back is a normal result, not an error: nothing is written, and the time is that of the
  // direct write.
  EXPECT_EQ(*held, (ContextWriteResult{false, 10'000}));
  EXPECT_EQ(err, "PRECEDENCE_SUPPRESS:" + path.string() + " (llm write within 5000ms of direct write @ 10000)\n");
  EXPECT_EQ(body_of(path), "by hand");
  // Exactly 5000 ms after the direct write the window is over, so the llm text replaces it.
  auto through = write_context_file(path, "by llm", true, 15'000, 5000, std::nullopt);
  ASSERT_TRUE(through);
  EXPECT_TRUE(through->written);
  EXPECT_EQ(body_of(path), "by llm");
}

TEST(DropFiles, VectorCarriesOverAndTheNodeEntryRises) {
  qel::test::TempHome home;
  // The key must exist before the first write, because the header names the node and counts under
  // its name.
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
  const auto node = *qel::store::identity::own_node_hex();
  const auto path = cs::live_context_path(perch::tracked_dir(), "alpha");
  // A file without a header is no obstacle; it counts as having no vector and is replaced.
  write(path, "# not a header\nold");
  ASSERT_TRUE(write_context_file(path, "one", true, 1, 0, cm::VersionVector{{"00ff", 3}}));
  auto h1 = cm::parse_header(read(path));
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->node, node);
  EXPECT_EQ(h1->vector.at("00ff"), 3u);
  const auto e1 = h1->vector.at(node);
  // No vector is passed this time, so the 00ff entry can only come from the header already in the
  // file.
  ASSERT_TRUE(write_context_file(path, "two", true, 2, 0, std::nullopt));
  auto h2 = cm::parse_header(read(path));
  EXPECT_EQ(h2->vector.at("00ff"), 3u);
  // The node's own entry rises with a write while the other node's stays at 3.
  EXPECT_GT(h2->vector.at(node), e1);
}

TEST(DropFiles, MarkersAndStaleSignoff) {
  qel::test::TempHome home;
  fs::create_directories(perch::endpoint_dir("alpha"));
  EXPECT_FALSE(take_echo_edge("alpha"));
  write(perch::echo_edge_path("alpha"), "");
  // Taking the marker also removes it, so one marker is reported once.
  EXPECT_TRUE(take_echo_edge("alpha"));
  EXPECT_FALSE(fs::exists(perch::echo_edge_path("alpha")));

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(turn_sentinel_age("alpha", std::nullopt, now).kind, TurnSentinelAge::Kind::Absent);
  const auto sentinel = perch::more_done_path("alpha");
  write(sentinel, "");
  // The age counts from the file's birth, so the test picks "now" relative to it instead of
  // waiting.
  const auto born = *file_birth_time(sentinel);
  // The limit is 900 s, so at 899.5 s there are 500 ms left.
  auto waiting = turn_sentinel_age("alpha", std::nullopt, born + 899'500ms);
  EXPECT_EQ(waiting.kind, TurnSentinelAge::Kind::Waiting);
  EXPECT_EQ(waiting.left, 500ms);
  // A birth time later than now gives no usable age. The sentinel is removed, so a new one is
  // written for the next case.
  EXPECT_EQ(turn_sentinel_age("alpha", std::nullopt, born - 1s).kind, TurnSentinelAge::Kind::Unreadable);
  EXPECT_FALSE(fs::exists(sentinel));
  write(sentinel, "");
  // At exactly 900 s the turn is due, and the sentinel goes with that answer.
  EXPECT_EQ(turn_sentinel_age("alpha", std::nullopt, *file_birth_time(sentinel) + 900s).kind,
            TurnSentinelAge::Kind::Due);
  EXPECT_FALSE(fs::exists(sentinel));

  const auto dir = home.path() / "signoffs";
  fs::create_directories(dir);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_stale_signoff(dir, "alpha"), false);
  write(dir / "alpha-signoff.md", "bye");
  EXPECT_EQ(sweep_stale_signoff(dir, "alpha"), true);
  // The capture covers both calls, so the single line also shows that the sweep that found nothing
  // stayed silent.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "SIGNOFF_SWEEP:alpha (removed stale sentinel)\n");
}

}  // namespace drop_test
}  // namespace

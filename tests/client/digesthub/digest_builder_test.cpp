/*
 * Checks how an endpoint's digest is built from files in its perch. Records come either from
 * digest.log or from an adapter's extractor, run for each session in sessions.log. build_digest
 * then merges in notes, drops repeats and groups records into turns, cut to a window. The fixture
 * writes those files under a temporary state home, and tests capture stderr where dropped records
 * must be reported.
 */
#include "client/digesthub/digest_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace qel::client::digesthub {
namespace {

namespace fs = std::filesystem;
namespace pj = live::projection;
using wire::msg::DigestEntry;
using wire::msg::Turn;
using E = DigestEntry;

// A state home with perches, and an adapter whose extractor prints the file named
// after the session it is run for.
class Builder : public ::testing::Test {
 protected:
  fs::path perch(const std::string& id) {
    auto dir = home_.perch(id);
    fs::create_directories(dir);
    return dir;
  }
  // The adapter name and session id written here decide which extractor runs, and for which
  // session when there is no sessions.log.
  void info(const std::string& id, const std::string& adapter, const std::string& session) {
    std::ofstream(perch(id) / "info.json")
        << R"({"id":")" << id << R"(","started":"t","pid":1,"session_id":")" << session
        << R"(","state":"online","adapter":")" << adapter << R"("})";
  }
  // With this marker the last turn counts as finished. Without it, that turn comes back with its
  // last flag true and no input sequence.
  void idle(const std::string& id) { std::ofstream(perch(id) / ".idle"); }
  // Registers adapter "x" by pointer: the record names the source directory, and the manifest
  // there holds the given digest table. It also sets src_, so it must run before session_output,
  // which would otherwise write relative to the working directory.
  void adapter(const std::string& digest_table) {
    auto src = home_.path() / "src" / "x";
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"x\"\nkind = \"harness\"\nversion = \"1\"\n"
                                            "min_qel_core_version = \"0.1\"\n[session.self]\ncommand = \"sleep 30\"\n"
                                         << digest_table;
    fs::create_directories(home_.path() / "adapters/x");
    std::ofstream(home_.path() / "adapters/x/record.toml")
        << "name = \"x\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" << src.string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
    src_ = src;
  }
  void session_output(const std::string& session, const std::string& lines) {
    std::ofstream(src_ / (session + ".jsonl")) << lines;
  }
  void sessions(const std::string& id, const std::string& text) { std::ofstream(perch(id) / "sessions.log") << text; }

  qel::test::TempHome home_;
  fs::path src_;
};

// Ends inside the [digest] table, so a test can append further keys of that table to it.
constexpr std::string_view fetcher = "[digest]\nstrategy = \"fetcher\"\nextractor = \"cat {adapter_dir}/{session_id}.jsonl\"\n";

TEST_F(Builder, NoPerchFilesGiveAnEmptyDigestSilently) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(build_digest("nobody", {}).turns.empty());
  // An id that would climb out of the perch directory is treated like an unknown one: an empty
  // digest and no message.
  EXPECT_TRUE(build_digest("../escape", {}).turns.empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Builder, DigestLogRecordsCarryTheirLineNumbersAndBadLinesAreCounted) {
  idle("e");
  std::ofstream(perch("e") / "digest.log") << R"({"role":"input","text":"q"})" "\n"
                                              "   \n"
                                              R"({"context_kind":"note","body":"n"})" "\n"
                                              R"({"role":"nope"})" "\n"
                                              R"({"role":"agent","text":"a"})" "\n";
  ::testing::internal::CaptureStderr();
  auto d = build_digest("e", {});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("DIGEST_SKIP:e dropped=1 first_line=4 reason=not a valid contract record: unknown "
                              "variant `nope`"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The note has no time stamp, so it goes before every stamped item; none is stamped
  // here, so it keeps its place after the main items.
  ASSERT_EQ(d.turns.size(), 1u);
  // Sequence numbers count from zero over all lines, so the reply on the fifth line carries 4,
  // although a blank line and a bad one came before it.
  EXPECT_EQ(d.turns[0], (Turn{"q", {E{E::Agent{"a", 4, {}}}, E{E::Context{"note", "n", {}}}}, 0, false}));
}

// Half a surrogate pair escaped alone, as a harness writing UTF-16 text may leave it,
// costs the record nothing: it shows with U+FFFD, and nothing is dropped.
TEST_F(Builder, ARecordWithALoneSurrogateShowsInItsShownForm) {
  // "e" reads its own digest.log and "h" goes through the extractor, so both ways in are tested,
  // with lone high and lone low halves.
  idle("e");
  std::ofstream(perch("e") / "digest.log") << R"({"role":"input","text":"q \ud800"})" "\n"
                                              R"({"context_kind":"vun_message","body":"m \udc00"})" "\n";
  adapter(std::string(fetcher));
  info("h", "x", "s1");
  idle("h");
  session_output("s1", R"({"role":"input","text":"go"})" "\n"
                       R"({"role":"tool","tool":{"name":"Read","arg":"\ud83d.txt"}})" "\n");
  ::testing::internal::CaptureStderr();
  auto logged = build_digest("e", {});
  auto harness = build_digest("h", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(logged.turns.size(), 1u);
  EXPECT_EQ(logged.turns[0], (Turn{"q \uFFFD", {E{E::Context{"vun_message", "m \uFFFD", {}}}}, 0, false}));
  ASSERT_EQ(harness.turns.size(), 1u);
  ASSERT_EQ(harness.turns[0].entries.size(), 1u);
  EXPECT_EQ(std::get<E::ToolSprint>(harness.turns[0].entries[0].v).tools[0].arg, "\uFFFD.txt");
}

TEST_F(Builder, NotesMergeByTimeStampText) {
  using pj::RecordItem;
  // The number after each record is its sequence. The middle item has no time stamp and must stay
  // right behind "q".
  std::vector<pj::ProjectionItem> main{RecordItem{{pj::Role::Input, "q", {}, "2026-01-01T10"}, 0},
                                       RecordItem{{pj::Role::Agent, "a", {}, {}}, 1},
                                       RecordItem{{pj::Role::Agent, "b", {}, "2026-01-01T12"}, 2}};
  std::vector<pj::ContextRecord> notes{{"late", "", "2026-01-01T11"}, {"bare", "", {}}};
  // Stamps are compared as text: "2026-01-01T11" sorts after "q" and before "b". "late" therefore
  // lands just ahead of "b", after the unstamped "a", and the unstamped note goes to the very
  // front.
  auto merged = merge_notes(main, notes);
  std::vector<std::string> order;
  for (const auto& it : merged) {
    if (const auto* r = std::get_if<RecordItem>(&it)) order.push_back(r->record.text);
    else order.push_back(std::get<pj::ContextRecord>(it).context_kind);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"bare", "q", "a", "late", "b"}));
}

TEST_F(Builder, ExtractorRunsPerSessionWithBoundariesBetween) {
  adapter(std::string(fetcher));
  info("e", "x", "s3");
  idle("e");
  // Each line gives a session its ordinal, and the trigger and time that mark the boundary in
  // front of it.
  sessions("e", R"({"ts":"t1","session_id":"s1","trigger":"boot","ordinal":1})" "\n"
                R"({"ts":"t2","session_id":"s2","trigger":"clear","ordinal":2})" "\n"
                R"({"ts":"t3","session_id":"s3","trigger":"compact","ordinal":3})" "\n");
  session_output("s1", R"({"role":"input","text":"one"})" "\n");
  session_output("s2", R"({"role":"input","text":"two"})" "\n");
  session_output("s3", R"({"role":"input","text":"three"})" "\n" R"({"role":"tool"})" "\n");
  ::testing::internal::CaptureStderr();
  // every_turn lifts the window, so no turn or boundary is cut from the result.
  auto d = build_digest("e", wire::msg::DigestOverride{pj::every_turn, {}, {}});
  auto err = ::testing::internal::GetCapturedStderr();
  // The line number is counted within the named session, not across all three outputs.
  EXPECT_EQ(err, "DIGEST_SKIP:e dropped=1 first_session=s3 first_line=2 reason=role \"tool\" without a `tool` object\n");
  ASSERT_EQ(d.turns.size(), 5u);
  // An extracted record's sequence holds the session ordinal in the upper 32 bits and its
  // zero-based position below. The first record of session 1 gets 1 << 32, and that of session 3
  // gets 3 << 32.
  EXPECT_EQ(d.turns[0], (Turn{"one", {}, std::uint64_t{1} << 32, false}));
  // A boundary is a turn of its own, with no input and no sequence, and carries the trigger and
  // time of the session that follows it.
  EXPECT_EQ(d.turns[1], (Turn{{}, {E{E::Boundary{"clear", "t2"}}}, {}, false}));
  EXPECT_EQ(d.turns[3], (Turn{{}, {E{E::Boundary{"compact", "t3"}}}, {}, false}));
  EXPECT_EQ(d.turns[4].input_seq, std::uint64_t{3} << 32);

  // A session with no records leaves only the later boundary between its neighbours.
  fs::remove(src_ / "s2.jsonl");
  // With its file gone, s2 yields no records. Its "clear" boundary disappears with it, leaving
  // "one", the "compact" boundary and "three".
  d = build_digest("e", wire::msg::DigestOverride{pj::every_turn, {}, {}});
  ASSERT_EQ(d.turns.size(), 3u);
  EXPECT_EQ(d.turns[1], (Turn{{}, {E{E::Boundary{"compact", "t3"}}}, {}, false}));
}

TEST_F(Builder, ARecordRepeatedInALaterSessionSurvivesOnlyThere) {
  adapter(std::string(fetcher));
  info("e", "x", "s5");
  idle("e");
  sessions("e", R"({"ts":"t4","session_id":"s4","trigger":"boot","ordinal":4})" "\n"
                R"({"ts":"t5","session_id":"s5","trigger":"compact","ordinal":5})" "\n");
  // Both sessions print this very line, time stamp included, so the two records have the same key.
  const std::string same = R"({"role":"input","text":"same","ts":"x"})" "\n";
  session_output("s4", same + R"({"role":"agent","text":"only in four"})" "\n");
  session_output("s5", same);
  auto d = build_digest("e", {});
  // s4 keeps its agent reply in an input-less turn, then the boundary, then s5's input.
  ASSERT_EQ(d.turns.size(), 3u);
  // The reply keeps position 1 within session 4 although the record at position 0 was dropped as a
  // repeat: positions are given before repeats are removed.
  EXPECT_EQ(d.turns[0], (Turn{{}, {E{E::Agent{"only in four", (std::uint64_t{4} << 32) + 1, {}}}}, {}, false}));
  EXPECT_EQ(d.turns[2], (Turn{"same", {}, std::uint64_t{5} << 32, false}));
}

TEST_F(Builder, WithoutSessionsLogTheCurrentSessionIsRunOnce) {
  adapter(std::string(fetcher));
  info("e", "x", "cur");
  idle("e");
  session_output("cur", R"({"role":"input","text":"now"})" "\n");
  auto d = build_digest("e", {});
  ASSERT_EQ(d.turns.size(), 1u);
  EXPECT_EQ(d.turns[0].input, "now");
  // Without a log there is no ordinal, so the upper half of the sequence is zero and the first
  // record gets plain 0.
  EXPECT_EQ(d.turns[0].input_seq, 0u);
}

TEST_F(Builder, TuningComesFromBuiltInsThenTheAdapterThenTheRequest) {
  // Six inputs exceed each window tried below, so the number of turns returned equals the window
  // in force. The two tool calls at the end belong to the last turn.
  std::string lines;
  for (int i = 0; i < 6; ++i) lines += R"({"role":"input","text":"q)" + std::to_string(i) + "\"}\n";
  lines += R"({"role":"tool","tool":{"name":"a"}})" "\n" R"({"role":"tool","tool":{"name":"b"}})" "\n";

  // The digest.log path uses the built-in values.
  info("plain", "missing-adapter", "s");
  idle("plain");
  std::ofstream(perch("plain") / "digest.log") << lines;
  // The built-in window keeps 3 of the 6 turns.
  EXPECT_EQ(build_digest("plain", {}).turns.size(), 3u);

  adapter(std::string(fetcher) + "window_turns = 5\n");
  info("e", "x", "cur");
  idle("e");
  session_output("cur", lines);
  EXPECT_EQ(build_digest("e", {}).turns.size(), 5u);
  // The request's window of 2 overrides the adapter's 5; fields left empty in a request do not
  // override anything.
  EXPECT_EQ(build_digest("e", wire::msg::DigestOverride{2, {}, {}}).turns.size(), 2u);
  // The false asks for tool calls not to be joined, so "a" and "b" come back as two entries.
  auto apart = build_digest("e", wire::msg::DigestOverride{1, {}, false});
  ASSERT_EQ(apart.turns.size(), 1u);
  EXPECT_EQ(apart.turns[0].entries.size(), 2u);
}

TEST(RecordKey, NamesRoleStampTextAndTool) {
  using pj::Role;
  // The parts are role, stamp, text and tool, split by NUL bytes, with \x01 between tool name and
  // argument. The length is given because a plain literal would end at the first NUL:
  // 4+1+2+1+1+1+3 = 13. The literal is split before "a", which would otherwise be read as another
  // hex digit of the escape.
  EXPECT_EQ(record_key({Role::Tool, "t", pj::ToolRef{"n", "a"}, "ts"}), std::string("Tool\0ts\0t\0n\x01" "a", 13));
  // Absent parts still leave their separators, giving 5 letters and 3 NULs, so an empty field
  // cannot shift the ones after it.
  EXPECT_EQ(record_key({Role::Input, "", {}, {}}), std::string("Input\0\0\0", 8));
  // The same role and text with a different stamp is a different record, so it is not dropped as a
  // repeat.
  EXPECT_NE(record_key({Role::Agent, "x", {}, {}}), record_key({Role::Agent, "x", {}, "ts"}));
}

}  // namespace
}  // namespace qel::client::digesthub

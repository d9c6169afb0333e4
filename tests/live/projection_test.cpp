/*
 * Feeds literal JSON lines to the record and context parsers, and hand-built item sequences to the
 * two folds, `project` and `project_records`. Small builders make records, `at` gives a record its
 * sequence number, and `boundary` stands between them. The folds group items into turns, which the
 * tests mostly compare whole, so a changed position, stamp or partial flag fails as surely as
 * changed text. Each fold gets everything in its arguments, so the tests share no state and can
 * run in any order.
 */
#include "live/projection.hpp"

#include <gtest/gtest.h>

namespace qel::live::projection {
namespace {

using E = DigestEntry;

// The braces follow the field order of `DigestRecord`: role, text, tool, stamp. An input carries
// neither a tool nor a stamp.
DigestRecord input(std::string text) { return {Role::Input, std::move(text), {}, {}}; }
DigestRecord agent(std::string text, std::optional<std::string> ts = {}) {
  return {Role::Agent, std::move(text), {}, std::move(ts)};
}
DigestRecord tool(std::string name, std::string arg, std::optional<std::string> ts = {}) {
  return {Role::Tool, {}, ToolRef{std::move(name), std::move(arg)}, std::move(ts)};
}
ProjectionItem at(DigestRecord r, std::uint64_t seq) { return RecordItem{std::move(r), seq}; }
ProjectionItem boundary(std::string kind) { return BoundaryItem{std::move(kind), {}}; }

// Parameters for an endpoint at rest: the window, a 25-character limit for tool arguments, whether
// neighbouring tools fold into one sprint, and a last flag that busy cases set to false.
ProjectionParams idle(std::uint64_t window = 3, bool collapse = true) { return {window, 25, collapse, true}; }

// Shows how lenient the reader is: missing text becomes empty, a tool's missing argument too, null
// `ts` and `tool` count as absent, unknown keys are skipped, and trailing blanks or a carriage
// return do no harm. A record may also be an array of fields in order, and the role an object with
// one null member.
TEST(ProjectionRecords, LinesThatRead) {
  struct Case {
    std::string_view line;
    DigestRecord want;
  } cases[] = {
      {R"({"role":"input","text":"hi"})", input("hi")},
      {R"({"role":"agent"})", agent("")},
      {R"({"role":"tool","tool":{"name":"Bash"}})", tool("Bash", "")},
      {R"({"role":"agent","text":"a","ts":null,"tool":null,"extra":{"deep":[1]}})", agent("a")},
      {R"(["agent","yes"])", agent("yes")},
      {R"({"role":{"agent":null},"text":"obj"})", agent("obj")},
      {"{\"role\":\"input\",\"text\":\"x\"}  \r", input("x")},
  };
  for (const auto& c : cases) {
    auto r = parse_record_line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.line;
  }
}

// A tool record without its `tool` object has a message of its own; the other refusals share one
// prefix. Null is accepted for `ts` and `tool` but not for `text`, and role names are
// case-sensitive.
TEST(ProjectionRecords, LinesRefusedWithTheirReason) {
  struct Case {
    std::string_view line;
    std::string_view reason_start;
  } cases[] = {
      {R"({"role":"tool"})", "role \"tool\" without a `tool` object"},
      {R"({"role":"tool","tool":null})", "role \"tool\" without a `tool` object"},
      {R"({"role":"Input"})", "not a valid contract record: unknown variant `Input`, expected one of `input`, `agent`, `tool`"},
      {R"({"text":"x"})", "not a valid contract record: missing field `role`"},
      {R"({"context_kind":"note","body":"b"})", "not a valid contract record: missing field `role`"},
      {R"({"role":"agent","text":"a","text":"b"})", "not a valid contract record: duplicate field `text`"},
      {R"({"role":"agent","text":null})", "not a valid contract record: invalid type: null"},
      {R"({"role":"agent"} x)", "not a valid contract record: trailing characters"},
      {R"(["agent","t",null,null,5])", "not a valid contract record: "},
  };
  for (const auto& c : cases) {
    auto r = parse_record_line(c.line);
    ASSERT_FALSE(r) << c.line;
    // Only the start is compared, so whatever follows the reason in the message may change freely.
    EXPECT_TRUE(r.error().text().starts_with(c.reason_start)) << c.line << " -> " << r.error().text();
    // The variant without a reason must refuse the same lines, or the two readers would disagree
    // on what a record is.
    EXPECT_FALSE(try_record_line(c.line));
  }
}

// Half a surrogate pair escaped alone names no character: the record reads with U+FFFD
// in its place, while a whole pair and every other escape read as they always did.
TEST(ProjectionRecords, ALoneSurrogateEscapeReadsAsTheReplacementCharacter) {
  struct Case {
    std::string_view line;
    std::string_view text;
  } cases[] = {
      {R"({"role":"agent","text":"cut \ud800"})", "cut \uFFFD"},
      {R"({"role":"agent","text":"\ud800x"})", "\uFFFDx"},
      {R"({"role":"agent","text":"\udc00 trailing"})", "\uFFFD trailing"},
      {R"({"role":"agent","text":"\uD83D\uD83D\uDE00"})", "\uFFFD\U0001F600"},
      {R"({"role":"agent","text":"\ud800\u0041"})", "\uFFFDA"},
      {R"({"role":"agent","text":"\ud83d\ude00 pair"})", "\U0001F600 pair"},
      {R"({"role":"agent","text":"\\ud800 is six characters"})", "\\ud800 is six characters"},
      {R"({"role":"agent","text":"\u00e9\n"})", "\u00e9\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_record_line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    EXPECT_EQ(r->text, c.text) << c.line;
  }
  EXPECT_EQ(parse_context_line(R"({"context_kind":"vun_message","body":"\udbff!","ts":"t"})"),
            (ContextRecord{"vun_message", "\uFFFD!", "t"}));
  // What is wrong otherwise is still said.
  for (std::string_view bad : {R"({"role":"agent","text":"\ud8"})", R"({"role":"agent","text":"\ud800\x"})"}) {
    auto r = parse_record_line(bad);
    ASSERT_FALSE(r) << bad;
    // The first line has too few hex digits and the second an escape JSON does not know. The
    // reason must name that fault, not the lone half that would have been replaced.
    EXPECT_EQ(r.error().text().find("surrogate"), std::string::npos) << r.error().text();
  }
}

TEST(ProjectionRecords, ContextNotes) {
  // Only `context_kind` is required; the body falls back to empty and the stamp to none.
  EXPECT_EQ(parse_context_line(R"({"context_kind":"note"})"), (ContextRecord{"note", "", {}}));
  EXPECT_EQ(parse_context_line(R"({"context_kind":"k","body":"b","ts":"t"})"), (ContextRecord{"k", "b", "t"}));
  // Unlike a role record, a context note has no array form, so `["note"]` is refused here.
  for (std::string_view no : {R"({"context_kind":null})", R"(["note"])", R"("note")", "3", R"({"role":"agent"})", "{"})
    EXPECT_FALSE(parse_context_line(no)) << no;
}

TEST(Projection, NothingGivesNothing) {
  EXPECT_TRUE(project({}, idle()).empty());
  EXPECT_TRUE(project({}, {0, 0, false, false}).empty());
  EXPECT_TRUE(project_records({}, idle()).empty());
}

TEST(Projection, TurnsOpenAtInputsAndSprintsFold) {
  // `early` comes before any input and lands in a turn with no input and no position. The tools at
  // 2 and 3 fold into one sprint, the empty agent text at 4 leaves no entry, but the two blanks at
  // 5 do. The note and that blank text stand between the sprints, so `pwd` starts a new one.
  auto turns = project({at(agent("early"), 0), at(input("q"), 1), at(tool("Bash", "  ls  "), 2),
                        at(tool("Read", "f", "t3"), 3), at(agent(""), 4), at(agent("  "), 5),
                        ContextRecord{"note", "n", {}}, at(tool("Bash", "pwd"), 6), at(input(""), 7)},
                       idle());
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0], (Turn{{}, {E{E::Agent{"early", 0, {}}}}, {}, false}));
  EXPECT_EQ(turns[1], (Turn{"q",
                            {E{E::ToolSprint{{{"Bash", "ls"}, {"Read", "f"}}, 3, "t3"}}, E{E::Agent{"  ", 5, {}}},
                             E{E::Context{"note", "n", {}}}, E{E::ToolSprint{{{"Bash", "pwd"}}, 6, {}}}},
                            1,
                            false}));
  // An empty input still opens a turn: its input is an empty string, not a missing value, and it
  // keeps position 7.
  EXPECT_EQ(turns[2], (Turn{"", {}, 7, false}));
}

TEST(Projection, SprintTakesTheLastToolsPositionEvenWithoutItsStamp) {
  // The sprint ends at position 2 and has no stamp because its last tool has none; `t1` from the
  // first tool is not carried over.
  auto turns = project({at(input("q"), 0), at(tool("a", "", "t1"), 1), at(tool("b", "", {}), 2)}, idle());
  EXPECT_EQ(turns.back().entries, (std::vector<E>{E{E::ToolSprint{{{"a", ""}, {"b", ""}}, 2, {}}}}));
  // With folding off, each tool call becomes an entry of its own.
  auto apart = project({at(input("q"), 0), at(tool("a", ""), 1), at(tool("b", ""), 2)}, idle(3, false));
  EXPECT_EQ(apart.back().entries.size(), 2u);
}

TEST(Projection, WindowCountsInputTurnsAndTrimsLeadingBoundaries) {
  // input, agent, boundary, agent, input with window 1: the boundary turn that the
  // window keeps is trimmed as it then leads.
  auto turns = project({at(input("one"), 0), at(agent("a"), 1), boundary("clear"), at(agent("b"), 2),
                        at(input("two"), 3)},
                       idle(1));
  // The boundary closes the turn of `one`, so `b` gets a turn without an input. Such a turn does
  // not use up the window, which is why two turns remain with a window of 1.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], (Turn{{}, {E{E::Agent{"b", 2, {}}}}, {}, false}));
  EXPECT_EQ(turns[1].input, "two");

  // Even with no limit the leading `boot` boundary is trimmed, while `clear` between the inputs
  // stays as a turn of its own: `one`, `clear`, `two`.
  auto all = project({boundary("boot"), at(input("one"), 0), boundary("clear"), at(input("two"), 1)}, idle(every_turn));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].input, "one");

  auto none = project({at(input("one"), 0), at(agent("after"), 1)}, idle(0));
  EXPECT_TRUE(none.empty());
}

TEST(Projection, BusyEndpointMarksOnlyTheLastTurnPartial) {
  auto turns = project({at(input("one"), 0), at(agent("a"), 1), at(input("two"), 2), at(agent("b"), 3),
                        at(tool("t", ""), 4), ContextRecord{"k", "b", "ts"}},
                       {3, 25, true, false});
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], (Turn{"one", {E{E::Agent{"a", 1, {}}}}, 0, false}));
  // In the partial turn the turn itself, the agent text and the sprint all lose their positions,
  // 2, 3 and 4 here. The finished turn before it keeps its own, and the context note keeps its
  // stamp.
  EXPECT_EQ(turns[1], (Turn{"two",
                            {E{E::Agent{"b", {}, {}}}, E{E::ToolSprint{{{"t", ""}}, {}, {}}}, E{E::Context{"k", "b", "ts"}}},
                            {},
                            true}));
  // A closing boundary is the last turn, so it takes the partial mark although no input opened it.
  auto ends_in_boundary = project({at(input("one"), 0), boundary("compact")}, {3, 25, true, false});
  ASSERT_EQ(ends_in_boundary.size(), 2u);
  EXPECT_TRUE(ends_in_boundary.back().partial);
}

TEST(Projection, ArgumentsAreTrimmedAndCutByCharacters) {
  const std::string thirty(30, 'x');
  const std::string twenty_five(25, 'y');
  // Blanks go first, then the cut counts characters, not bytes: `ééé` is six bytes, yet width 2
  // keeps two letters. The ellipsis comes on top of the width, so 30 letters at 25 give 26
  // characters, and exactly 25 stay whole. Width 0 turns `abc` into the ellipsis alone, but an
  // empty argument stays empty.
  struct Case {
    std::string arg;
    std::uint64_t width;
    std::string want;
  } cases[] = {
      {"  ls  ", 25, "ls"},
      {thirty, 25, std::string(25, 'x') + "\u2026"},
      {twenty_five, 25, twenty_five},
      {"ééé", 2, "éé\u2026"},
      {"abc", 0, "\u2026"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto turns = project({at(input("q"), 0), at(tool("t", c.arg), 1)}, {3, c.width, true, true});
    const auto& s = std::get<E::ToolSprint>(turns.back().entries.back().v);
    EXPECT_EQ(s.tools.back().arg, c.want) << c.arg;
  }
}

TEST(Projection, ProofFoldCountsEveryTurnAndKeepsNoPositions) {
  std::vector<DigestRecord> recs{agent("before"), input("one"), agent("a"), input("two")};
  // There are three turns: `before`, `one` and `two`. This fold counts each of them, so a window
  // of 2 drops `before`, whereas `project` below counts inputs only and keeps all three.
  auto two = project_records(recs, idle(2));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (Turn{"one", {E{E::Agent{"a", {}, {}}}}, {}, false}));
  EXPECT_EQ(project({at(recs[0], 0), at(recs[1], 1), at(recs[2], 2), at(recs[3], 3)}, idle(2)).size(), 3u);
  EXPECT_TRUE(project_records(recs, idle(0)).empty());
  // The busy flag has no effect in this fold: the last turn is not marked partial.
  auto busy = project_records({input("x"), tool("t", "")}, {3, 25, true, false});
  EXPECT_FALSE(busy.back().partial);
}

}  // namespace
}  // namespace qel::live::projection

#include "cli/commands/endpoint/cmd_endpoint_digest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qel::cli {
namespace {

using wire::msg::DigestEntry;
using wire::msg::Turn;
using E = DigestEntry;

E agent(std::optional<std::uint64_t> seq) { return E{E::Agent{"a", seq, {}}}; }
E sprint(std::optional<std::uint64_t> seq) { return E{E::ToolSprint{{{"t", ""}}, seq, {}}}; }
E note() { return E{E::Context{"k", "b", {}}}; }

// Turns with input seqs 10 and 20, entries up to 22, and a partial turn at the end.
std::vector<Turn> window() {
  return {Turn{"one", {agent(11), note(), sprint(12)}, 10, false},
          Turn{"two", {agent(21), note(), sprint(22)}, 20, false},
          Turn{{}, {E{E::Boundary{"clear", {}}}}, {}, false},
          Turn{"three", {agent({})}, {}, true}};
}

TEST(DigestAfterCursor, KeepsWhatIsNewerThanTheCursor) {
  struct Case {
    std::uint64_t cursor;
    bool predates;
    std::vector<Turn> want;
  } cases[] = {
      {9, true, window()},
      {10, false, {Turn{"one", {agent(11), note(), sprint(12)}, 10, false}, window()[1], window()[3]}},
      {11, false, {Turn{"one", {note(), sprint(12)}, 10, false}, window()[1], window()[3]}},
      {21, false, {Turn{"two", {note(), sprint(22)}, 20, false}, window()[3]}},
      // The newest seq: only the turn still in progress; the boundary turn has no
      // survivor and goes.
      {22, false, {window()[3]}},
  };
  for (const auto& c : cases) {
    auto r = digest_after_cursor(window(), c.cursor);
    EXPECT_EQ(r.predates, c.predates) << c.cursor;
    EXPECT_EQ(r.turns, c.want) << c.cursor;
  }
  // No seq anywhere: nothing predates, and only partial turns survive.
  auto bare = digest_after_cursor({Turn{"x", {agent({})}, {}, false}, Turn{"y", {}, {}, true}}, 0);
  EXPECT_FALSE(bare.predates);
  EXPECT_EQ(bare.turns, (std::vector<Turn>{Turn{"y", {}, {}, true}}));
}

TEST(RenderEndpointDigest, TextCarriesNotesAndJsonCarriesTheVersion) {
  auto text = render_endpoint_digest({Turn{"q", {agent(1)}, 0, false}}, true, 4, false, "e@n");
  EXPECT_EQ(text.text, "» q\n  a\n");
  EXPECT_EQ(text.notes, (std::vector<std::string>{
                            "DIGEST_AFTER_PREDATES_WINDOW:e@n — cursor predates the window; full window returned",
                            "DIGEST:e@n version=4"}));

  auto json = render_endpoint_digest({}, true, 4, true, "e");
  EXPECT_TRUE(json.notes.empty());
  EXPECT_EQ(json.text, "{\n  \"turns\": [],\n  \"version\": 4,\n  \"after_predates_window\": true\n}");
  auto plain = nlohmann::json::parse(render_endpoint_digest({}, false, 0, true, "e").text);
  EXPECT_FALSE(plain.contains("after_predates_window"));
}

}  // namespace
}  // namespace qel::cli

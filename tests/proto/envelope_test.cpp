/*
 * Checks the small text rules around an envelope: picking out the live and project context blocks,
 * recognising exact kind and trigger words, cutting a text at 16384 bytes and ending it with a
 * newline. The functions are independent of each other, and each test drives its own from literal
 * cases.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/envelope.hpp"

using namespace qel::proto;

// The whole trimmed text counts as live only when neither block is complete. A closed project
// block alone leaves live unset, and an unclosed tag counts as no block. An empty block gives "",
// which differs from nullopt. A closing tag before the opening one is passed over.
TEST(EnvelopeContexts, BlocksInEitherOrderOrWholeText) {
  struct Case {
    std::string text;
    std::optional<std::string> live, project;
  };
  const Case cases[] = {
      {"<project-context> P </project-context> x <live-context>\n L\n</live-context>", "L", "P"},
      {"lead <project-context>P</project-context> tail", std::nullopt, "P"},
      {"  just a reply \n", "just a reply", std::nullopt},
      {"<live-context> never closed", "<live-context> never closed", std::nullopt},
      {"<live-context>x</live-context><project-context>open", "x", std::nullopt},
      {"<live-context> \n </live-context>", "", std::nullopt},
      {"</live-context>a<live-context>b</live-context>", "b", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = envelope::split_contexts(c.text);
    EXPECT_EQ(got.live, c.live) << c.text;
    EXPECT_EQ(got.project, c.project) << c.text;
  }
  EXPECT_EQ(envelope::extract_block("<t>\u3000v\u00a0</t>", "t"), "v");
}

TEST(EnvelopeWords, KindsAndTriggersAreExact) {
  for (auto w : {"MSG_IN", "MSG_OUT", "COMMUNE", "TOOL_USE", "USER_INPUT", "AGENT_OUTPUT", "COMMUNE_FAIL"})
    EXPECT_TRUE(is_io_event_kind(w)) << w;
  // No trimming or case folding takes place, and a word of one set is refused by the other.
  for (auto w : {"msg_in", "MSG_IN ", "", "boot"}) EXPECT_FALSE(is_io_event_kind(w)) << w;
  for (auto w : {"boot", "clear", "compact"}) EXPECT_TRUE(is_session_trigger(w)) << w;
  for (auto w : {"Boot", "MSG_IN", " clear"}) EXPECT_FALSE(is_session_trigger(w)) << w;
}

TEST(EnvelopeLimit, CutsOnCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t kept;
    bool cut;
  };
  const std::string three = "\xe6\x9d\xb1";  // one three-byte character
  const std::string four = "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {std::string(16384, 'a'), 16384, false},
      {std::string(16385, 'a'), 16384, true},
      {std::string(16383, 'a') + three, 16383, true},  // bytes 16383..16385 are one character
      {std::string(16382, 'a') + three, 16382, true},
      {std::string(16381, 'a') + four, 16381, true},
      {std::string(16381, 'a') + three + "b", 16384, true},
      {"", 0, false},
  };
  for (const Case& c : cases) {
    // A character that would cross byte 16384 is dropped whole: 16381 + 4 keeps 16381, while 16381
    // + 3 fits exactly and loses just the "b". The kept part points into c.text, so that string
    // must outlive it.
    auto [kept, cut] = truncate_16k(c.text);
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(cut, c.cut);
    EXPECT_EQ(kept.data(), c.text.data());  // a prefix, not a copy
  }
}

TEST(EnvelopeLines, TrailingNewline) {
  EXPECT_EQ(with_trailing_newline(""), "\n");
  EXPECT_EQ(with_trailing_newline("a"), "a\n");
  EXPECT_EQ(with_trailing_newline("a\n\n"), "a\n\n");
}

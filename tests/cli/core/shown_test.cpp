// Text from outside as the command line prints it: the shown form of a cell and its
// width, the JSON document a command prints, and the picker's frame. A terminal shown
// any of them obeys nothing in it; text qel makes itself passes unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/commands/endpoint/access/access_roster.hpp"
#include "cli/core/output.hpp"
#include "cli/picker/canvas.hpp"
#include "client/digesthub/digest_text.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {
namespace {

struct ShownCase {
  const char* what;
  std::string raw;
  std::string shown;  // its form in a listing
  std::string json;   // its form inside a JSON string
};

const std::vector<ShownCase>& shown_cases() {
  static const std::vector<ShownCase> cases = {
      {"title escape", "a\x1b]0;PWN\ab", "a\\u{1b}]0;PWN\\u{7}b", "a\\u001b]0;PWN\\u0007b"},
      {"screen clear", "\x1b[2Jz", "\\u{1b}[2Jz", "\\u001b[2Jz"},
      {"right-to-left override", "node\u202eX\u202c", "node\\u{202e}X\\u{202c}", "node\\u202eX\\u202c"},
      {"isolates", "\u2066a\u2069\u2067\u2068", "\\u{2066}a\\u{2069}\\u{2067}\\u{2068}", "\\u2066a\\u2069\\u2067\\u2068"},
      {"C1 CSI and NEL", "x\u009b2J\u0085", "x\\u{9b}2J\\u{85}", "x\\u009b2J\\u0085"},
      {"DEL", "x\x7fy", "x\\u{7f}y", "x\\u007fy"},
      {"line ends", "one\ntwo\r", "one\\ntwo\\r", "one\\ntwo\\r"},
  };
  return cases;
}

TEST(ShownText, OutsideTextIsShownAndQelsOwnPassesUnchanged) {
  for (const auto& c : shown_cases()) {
    EXPECT_EQ(shown_text(c.raw), c.shown) << c.what;
    EXPECT_EQ(shown_text(c.shown), c.shown) << c.what << ": shown twice";
    EXPECT_EQ(shown_width(c.raw), shown_width(c.shown)) << c.what;
  }
  for (std::string plain : {"beta", "lab, ops", "nodeA (0123abcd\u2026)", "tab\tkept", "\u3042 \u25a0 caf\u00e9", ""})
    EXPECT_EQ(shown_text(plain), plain);
}

TEST(ShownText, ColumnsAreAlignedByTheShownForm) {
  EXPECT_EQ(shown_width("\u3042bc"), 3u);
  EXPECT_EQ(shown_width("a\x1b"), 7u);  // a\u{1b}
  EXPECT_EQ(shown_padded("a\x1b", 9), "a\\u{1b}  ");
  EXPECT_EQ(shown_padded("longer than", 4), "longer than");
  EXPECT_EQ(shown_padded("\u3042", 3), "\u3042  ");
}

TEST(JsonText, ControlAndBidiCharactersAreEscapesThatReadBackTheSame) {
  for (const auto& c : shown_cases()) {
    auto doc = proto::json::make_object();
    proto::json::set(doc, c.raw, proto::json::make_string(c.raw));
    const std::string text = json_text(doc);
    EXPECT_EQ(text, "{\n  \"" + c.json + "\": \"" + c.json + "\"\n}") << c.what;
    auto back = proto::json::parse_value(text);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, doc) << c.what;
    auto by_other = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(by_other.is_object()) << c.what;
    EXPECT_EQ(by_other.value(c.raw, ""), c.raw) << c.what;
  }
  // What stored records are written with keeps its bytes: only C0, quote and backslash.
  auto stored = proto::json::make_string("\u202e\u009b\x7f\x1b");
  EXPECT_EQ(proto::json::to_pretty(stored), "\"\u202e\u009b\x7f\\u001b\"");
  // Other text is written as it is, invalid UTF-8 as U+FFFD.
  EXPECT_EQ(json_text(proto::json::make_string("caf\u00e9 \u3042 \u2014 \t\"\\")), "\"caf\u00e9 \u3042 \u2014 \\t\\\"\\\\\"");
  EXPECT_EQ(json_text(proto::json::make_string("a\xff")), "\"a\uFFFD\"");
}

// The one-line JSON a command prints (a stream's records, a compact document): every
// road writes what came from outside as escapes that read back to it.
TEST(JsonLine, EveryCompactLinePrintedEscapesControlAndBidiCharacters) {
  for (const auto& c : shown_cases()) {
    SCOPED_TRACE(c.what);
    auto doc = proto::json::make_object();
    proto::json::set(doc, c.raw, proto::json::make_string(c.raw));
    EXPECT_EQ(json_line(doc), "{\"" + c.json + "\":\"" + c.json + "\"}");
    const std::string entity = access_entity_json({AccessEntity::ExternalNode{c.raw, 1, {}}});
    EXPECT_EQ(entity, "{\"kind\":\"external-node\",\"node\":\"" + c.json + "\",\"rules\":1}");
    using wire::msg::DigestEntry;
    const wire::msg::DigestUpdate update{3, 0, {{c.raw, {DigestEntry{DigestEntry::Agent{c.raw, 1, {}}}}, 0, false}}};
    const std::string line = client::digesthub::update_to_json(update);
    EXPECT_NE(line.find("\"input\":\"" + c.json + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"text\":\"" + c.json + "\""), std::string::npos) << line;
    for (const auto& text : {json_line(doc), entity, line}) {
      auto by_other = nlohmann::json::parse(text, nullptr, false);
      ASSERT_FALSE(by_other.is_discarded()) << text;
      EXPECT_NE(by_other.dump().find(nlohmann::json(c.raw).dump()), std::string::npos) << text;
    }
  }
}

TEST(PickerCanvas, AFrameDrawsOutsideTextInItsVisibleForm) {
  for (const auto& c : shown_cases()) {
    if (c.raw.find_first_of("\n\r") != std::string::npos) continue;  // line ends are blanks, as before
    picker::canvas::Canvas canvas(60, 1);
    canvas.put_line(0, 0, {{c.raw, {}}}, canvas.area());
    std::string row = canvas.row_text(0);
    row.erase(row.find_last_not_of(' ') + 1);
    EXPECT_EQ(row, c.shown) << c.what;
    EXPECT_EQ(picker::canvas::text_width(c.raw), static_cast<int>(shown_width(c.raw))) << c.what;
  }
  picker::canvas::Canvas canvas(20, 1);
  canvas.put_line(0, 0, {{"a\tb\nc", {}}}, canvas.area());
  EXPECT_EQ(canvas.row_text(0), "a b c" + std::string(15, ' '));
}

}  // namespace
}  // namespace qel::cli

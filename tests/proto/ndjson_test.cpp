/*
 * Checks the line-delimited stream: encode turns a record into one line, and decode_lines takes
 * chunks cut anywhere and returns the records whose line feed has arrived. What follows the last
 * line feed waits in the caller's buffer, so the same buffer must be passed for each chunk of a
 * stream. Lines that do not decode are dropped without stopping the stream, and an overlong
 * unfinished line is discarded up to its line feed. Msg is a small record used to drive both
 * directions.
 */
#include "proto/ndjson.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::proto::ndjson {
namespace {

using json::Read;
using json::RecordDef;
using json::Write;

struct Msg {
  std::string kind;
  std::string text;
  std::uint32_t n = 0;
  std::optional<json::JsonValue> extra;
  bool operator==(const Msg&) const = default;
  static const RecordDef<Msg>& json_def();
};
// The definition is built once, on the first call. Fields are written in the order listed here,
// which the exact text in the writer test relies on. Only extra may be absent when read, and it is
// left out when it holds nothing.
const RecordDef<Msg>& Msg::json_def() {
  static const RecordDef<Msg> d{"Msg",
                                {json::field("kind", &Msg::kind), json::field("text", &Msg::text),
                                 json::field("n", &Msg::n),
                                 json::field("extra", &Msg::extra, Read::Optional, Write::SkipNone)}};
  return d;
}

Msg msg(std::string text, std::uint32_t n) { return Msg{"m", std::move(text), n, std::nullopt}; }
// The result already ends with the line feed, so lines can be joined as they are to form a stream.
std::string line(const Msg& m) { return encode(m); }

std::vector<std::string> texts(const std::vector<Msg>& v) {
  std::vector<std::string> out;
  for (auto& m : v) out.push_back(m.text);
  return out;
}

TEST(NdjsonWriter, OneCompactLineEndedByOneLineFeed) {
  Msg m = msg("a\nb\"c\\d\x01\t\xc3\xa9", 7);
  std::string l = line(m);
  EXPECT_EQ(l, "{\"kind\":\"m\",\"text\":\"a\\nb\\\"c\\\\d\\u0001\\t\xc3\xa9\",\"n\":7}\n");
  // The line feed inside the text must go out as an escape; a raw one would split the record in
  // two for the reader.
  EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  EXPECT_EQ(l.back(), '\n');
  LineBuffer buf;
  auto back = decode_lines<Msg>(buf, l);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], m);
  EXPECT_TRUE(buf.bytes.empty());
  EXPECT_EQ(encode_line(json::JsonValue()), "null\n");
}

TEST(NdjsonReader, ChunkingCases) {
  const std::string a = line(msg("a", 1));
  const std::string b = line(msg("b", 2));
  {
    LineBuffer buf;  // two complete lines in one chunk
    EXPECT_EQ(texts(decode_lines<Msg>(buf, a + b)), (std::vector<std::string>{"a", "b"}));
  }
  {
    LineBuffer buf;  // one line in three chunks
    EXPECT_TRUE(decode_lines<Msg>(buf, a.substr(0, 5)).empty());
    EXPECT_TRUE(decode_lines<Msg>(buf, a.substr(5, 10)).empty());
    EXPECT_EQ(texts(decode_lines<Msg>(buf, a.substr(15))), std::vector<std::string>{"a"});
    EXPECT_TRUE(buf.bytes.empty());
  }
  {
    LineBuffer buf;  // a complete line and the start of the next
    EXPECT_EQ(texts(decode_lines<Msg>(buf, a + b.substr(0, 4))), std::vector<std::string>{"a"});
    // The four bytes after the line feed are kept, and the next chunk starts right behind them.
    EXPECT_EQ(buf.bytes, b.substr(0, 4));
    EXPECT_EQ(texts(decode_lines<Msg>(buf, b.substr(4))), std::vector<std::string>{"b"});
  }
  {
    LineBuffer buf;  // one byte at a time
    std::vector<std::string> got;
    // Each view points at the loop variable, which changes with the next byte, so the unfinished
    // line has to be carried in buf.
    for (char c : a + b)
      for (auto& m : decode_lines<Msg>(buf, std::string_view(&c, 1))) got.push_back(m.text);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  }
  {
    LineBuffer buf;  // the last record has no line feed: never returned
    EXPECT_TRUE(decode_lines<Msg>(buf, a.substr(0, a.size() - 1)).empty());
    EXPECT_EQ(buf.bytes, a.substr(0, a.size() - 1));
  }
}

TEST(NdjsonReader, BadLinesAreDroppedAndTheNextIsRead) {
  const std::string good = R"({"kind":"m","text":"ok","n":1})";
  // A repeated field makes the whole record bad here, whereas parse_value keeps the later value.
  const std::string bad_lines[] = {
      "",
      "   ",
      "not json",
      R"({"kind":"m","text":"x"})",            // a missing field
      R"({"kind":"m","text":"x","n":"1"})",    // a wrong type
      R"({"kind":"m","text":"x","n":1}{"kind":"m","text":"y","n":2})",  // two objects
      R"({"kind":"m","text":"x","n":1} x)",
      "{\"kind\":\"m\",\"text\":\"\xff\",\"n\":1}",  // not UTF-8
      R"({"kind":"m","text":"x","n":1,"n":1})",
  };
  for (auto& bad : bad_lines) {
    LineBuffer buf;
    // The good line behind each bad one shows that the damage ends at the line feed.
    auto got = decode_lines<Msg>(buf, bad + "\n" + good + "\n");
    EXPECT_EQ(texts(got), std::vector<std::string>{"ok"}) << bad;
  }
  LineBuffer buf;  // carriage return before the line feed, spaces before the object
  // Carriage returns, tabs and spaces around the object are JSON whitespace, so they need no
  // special handling.
  EXPECT_EQ(texts(decode_lines<Msg>(buf, "  " + good + "\r\n\t" + good + " \r\n")),
            (std::vector<std::string>{"ok", "ok"}));
}

TEST(NdjsonReader, NestingLimitPerLine) {
  auto nested = [](int levels) {
    // The record's own object is the first level.
    return R"({"kind":"m","text":"d","n":1,"extra":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}\n";
  };
  LineBuffer buf;
  // 126 lists inside the record's object make 127 levels and are read; one more list costs the
  // whole record.
  EXPECT_EQ(decode_lines<Msg>(buf, nested(127)).size(), 1u);
  EXPECT_EQ(decode_lines<Msg>(buf, nested(128)).size(), 0u);
}

TEST(NdjsonReader, BufferIsBoundedPerStream) {
  LineBuffer buf;
  const std::string big(1024 * 1024, 'x');
  std::string start = R"({"kind":"m","text":")";
  EXPECT_TRUE(decode_lines<Msg>(buf, start).empty());
  // The start and 15 chunks hold 15 MiB and 20 bytes, still under the limit. The next chunk brings
  // it to 16 MiB and 20 bytes, so the held bytes are dropped.
  for (int k = 0; k < 15; ++k) EXPECT_TRUE(decode_lines<Msg>(buf, big).empty());
  EXPECT_FALSE(buf.overflowed);
  EXPECT_TRUE(decode_lines<Msg>(buf, big).empty());  // past 16 MiB without a line feed
  EXPECT_TRUE(buf.overflowed);
  EXPECT_TRUE(buf.bytes.empty());
  // The rest of the dropped line is dropped too, even when it looks like a record.
  auto got = decode_lines<Msg>(buf, std::string(R"(x","n":1})") + "\n" + line(msg("after", 2)));
  EXPECT_EQ(texts(got), std::vector<std::string>{"after"});
  // The flag stays set after the stream has recovered, so it tells that something was lost, not
  // that a line is being skipped now.
  EXPECT_TRUE(buf.overflowed);

  // A line that arrives whole in one chunk is read whatever its length.
  LineBuffer whole;
  // At 20 MiB this is over the limit for held bytes, but its line feed comes in the same chunk.
  std::string long_text(20 * 1024 * 1024, 'y');
  EXPECT_EQ(decode_lines<Msg>(whole, line(msg(long_text, 1))).size(), 1u);
  EXPECT_FALSE(whole.overflowed);
}

TEST(NdjsonReader, BareStringBuffer) {
  std::string buffer;
  const std::string a = line(msg("a", 1));
  EXPECT_TRUE(decode_lines<Msg>(buffer, a.substr(0, 3)).empty());
  EXPECT_EQ(buffer, a.substr(0, 3));
  // The second chunk completes the held three bytes and brings another full line, so one call
  // returns two records.
  EXPECT_EQ(texts(decode_lines<Msg>(buffer, a.substr(3) + a)), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace qel::proto::ndjson

// The visible form of outside text: what a terminal would obey is shown as text.
#include <gtest/gtest.h>

#include <string>

#include "proto/oneline.hpp"

namespace qel::proto::oneline {
namespace {

TEST(Visible, ControlsAndEscapesAreShownAndTheRestKept) {
  struct Row {
    std::string in, one_line, lines;
  };
  const Row rows[] = {
      {"plain text, ünïcödé and → arrows", "plain text, ünïcödé and → arrows", "plain text, ünïcödé and → arrows"},
      {"\x1b]0;PWNED-TITLE\a", "\\u{1b}]0;PWNED-TITLE\\u{7}", "\\u{1b}]0;PWNED-TITLE\\u{7}"},
      {"\x1b[2J\x1b[31mred", "\\u{1b}[2J\\u{1b}[31mred", "\\u{1b}[2J\\u{1b}[31mred"},
      {"a\nb\r\nc\rd", "a\\nb\\r\\nc\\rd", "a\nb\r\nc\\rd"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {std::string("nul\0bs\bdel\x7f", 11), "nul\\0bs\\u{8}del\\u{7f}", "nul\\0bs\\u{8}del\\u{7f}"},
      // C1 controls written in UTF-8 (U+009B is a one-character CSI) and bytes that are
      // not UTF-8 at all (a lone 0x9b is CSI to an 8-bit terminal).
      {"\xc2\x9b" "31m\xc2\x9d" "0;t\xc2\x9c", "\\u{9b}31m\\u{9d}0;t\\u{9c}", "\\u{9b}31m\\u{9d}0;t\\u{9c}"},
      {"x\x9b" "31m\xff", "x\\x9b31m\\xff", "x\\x9b31m\\xff"},
      // Bidi embeddings, overrides and isolates would reorder what is shown around them;
      // right-to-left text itself, and the characters just past either range, stay.
      {"file\u202egpj.exe", "file\\u{202e}gpj.exe", "file\\u{202e}gpj.exe"},
      {"\u202a\u202b\u202c\u202d|\u2066\u2067\u2068\u2069", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}|\\u{2066}\\u{2067}\\u{2068}\\u{2069}",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}|\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627 a\u202fb\u2070", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627 a\u202fb\u2070",
       "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627 a\u202fb\u2070"},
      // A backslash is not doubled: a text that already reads "\n" reads the same.
      {"C:\\path\\n", "C:\\path\\n", "C:\\path\\n"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(visible(r.in), r.one_line) << r.in;
    EXPECT_EQ(visible_lines(r.in), r.lines) << r.in;
    EXPECT_EQ(escape_one_line(r.in), r.one_line + "\n") << r.in;
  }
  // One trailing line end is the line's own; an inner one is shown.
  EXPECT_EQ(escape_one_line("TAG: x\n"), "TAG: x\n");
  EXPECT_EQ(escape_one_line("TAG: x\r\n"), "TAG: x\n");
  EXPECT_EQ(escape_one_line("TAG: x\n\n"), "TAG: x\\n\n");
}

TEST(Visible, LinesOfAVerdictAreWrittenEachShown) {
  ::testing::internal::CaptureStderr();
  emit_lines("FIRST: \x1b]2;t\a\n  second line\n");
  emit_lines("");
  emit_lines("no line end");
  emit("ONE: a\nb\x1b[K");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "FIRST: \\u{1b}]2;t\\u{7}\n  second line\nno line end\nONE: a\\nb\\u{1b}[K\n");
}

}  // namespace
}  // namespace qel::proto::oneline

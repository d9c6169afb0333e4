// The headless screen: what a session's output leaves on it, what a late viewer's
// repaint looks like, and which controls are handed on to viewers.
#include <gtest/gtest.h>

#include <string>

#include "term/screen/char_width.hpp"
#include "term/screen/screen.hpp"

using namespace qel::term::screen;

namespace {

constexpr const char* kBlankRepaint = "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H";

Screen fed(std::uint16_t rows, std::uint16_t cols, std::string_view bytes) {
  Screen s(rows, cols);
  s.feed(bytes);
  return s;
}

std::string row_text(const Screen& s, std::uint16_t r) {
  std::string out;
  for (std::uint16_t c = 0; c < s.cols(); ++c) {
    const auto& cell = s.cell(r, c);
    if (cell.width == CellWidth::WideTail) continue;
    char32_t ch = cell.ch;
    if (ch < 0x80)
      out += static_cast<char>(ch);
    else
      out += '?';
  }
  return out;
}

std::pair<int, int> cursor(const Screen& s) { return {s.cursor_row(), s.cursor_col()}; }

std::pair<std::uint16_t, std::uint16_t> region(std::uint16_t top, std::uint16_t bottom) { return {top, bottom}; }

}  // namespace

TEST(ScreenPrint, WrapsOnlyWhenTheNextCharacterArrives) {
  auto s = fed(3, 3, "abc");
  EXPECT_EQ(cursor(s), std::pair(0, 2));
  EXPECT_TRUE(s.pending_wrap());
  s.feed("d");
  EXPECT_EQ(cursor(s), std::pair(1, 1));
  EXPECT_EQ(row_text(s, 1), "d  ");

  // CR and backspace clear the pending wrap; DECRC only when something is saved.
  for (const char* clear : {"\r", "\b"}) {
    auto t = fed(2, 3, "abc");
    t.feed(clear);
    EXPECT_FALSE(t.pending_wrap()) << clear;
  }
  auto u = fed(2, 3, "abc\x1b" "8");
  EXPECT_TRUE(u.pending_wrap());
  auto v = fed(2, 3, "\x1b" "7abc\x1b" "8");
  EXPECT_FALSE(v.pending_wrap());
  EXPECT_EQ(cursor(v), std::pair(0, 0));

  // Past the bottom the screen scrolls and the top line is gone.
  auto w = fed(2, 3, "abcdefg");
  EXPECT_EQ(row_text(w, 0), "def");
  EXPECT_EQ(row_text(w, 1), "g  ");
}

TEST(ScreenPrint, WideAndZeroWidthCharacters) {
  // A wide character that does not fit moves to the next line; the old last column keeps its cell.
  auto s = fed(2, 10, "123456789\xe4\xb8\xad");
  EXPECT_EQ(s.cell(0, 8).ch, U'9');
  EXPECT_EQ(s.cell(0, 9).ch, U' ');
  EXPECT_EQ(s.cell(1, 0).ch, U'\u4e2d');
  EXPECT_EQ(s.cell(1, 0).width, CellWidth::WideLead);
  EXPECT_EQ(s.cell(1, 1).width, CellWidth::WideTail);
  EXPECT_EQ(cursor(s), std::pair(1, 2));

  // On one column a wide character is narrow.
  auto one = fed(2, 1, "\xe4\xb8\xad");
  EXPECT_EQ(one.cell(0, 0).width, CellWidth::Narrow);
  EXPECT_EQ(one.cell(0, 0).ch, U'\u4e2d');

  // A combining mark at column 0 is dropped; after a wide character it joins the lead cell.
  auto mark = fed(2, 10, "\xcc\x81");
  EXPECT_TRUE(mark.cell(0, 0).zero_width.empty());
  mark.feed("\xe4\xb8\xad\xcc\x81");
  EXPECT_EQ(mark.cell(0, 0).zero_width, std::vector<char32_t>{U'\u0301'});
  EXPECT_EQ(cursor(mark), std::pair(0, 2));

  // Overwriting the tail with a narrow character leaves a blank where the lead was.
  auto over = fed(2, 10, "\xe4\xb8\xad\x1b[1;2Hx");
  EXPECT_EQ(over.cell(0, 0).ch, U' ');
  EXPECT_EQ(over.cell(0, 0).width, CellWidth::Narrow);
  EXPECT_EQ(over.cell(0, 1).ch, U'x');

  // A malformed UTF-8 sequence is one replacement character, and the byte after it counts afresh.
  auto bad = fed(2, 10, "\xe4\xb8" "A\xff");
  EXPECT_EQ(bad.cell(0, 0).ch, U'\ufffd');
  EXPECT_EQ(bad.cell(0, 1).ch, U'A');
  EXPECT_EQ(bad.cell(0, 2).ch, U'\ufffd');
}

TEST(ScreenControls, LineFeedsTabsSavedCursorAndReset) {
  // LF on the last row below a region that ends above it does nothing.
  auto s = fed(5, 10, "\x1b[1;3r\x1b[5;1Hx\n");
  EXPECT_EQ(cursor(s), std::pair(4, 1));
  EXPECT_EQ(row_text(s, 4), "x         ");

  EXPECT_EQ(cursor(fed(1, 20, "\t")), std::pair(0, 8));
  EXPECT_EQ(cursor(fed(1, 20, "abcdefghij\t\t")), std::pair(0, 19));

  // ESC 8 with nothing saved changes nothing; a saved position is limited after a resize.
  EXPECT_EQ(cursor(fed(5, 10, "\x1b[3;4H\x1b" "8")), std::pair(2, 3));
  Screen r(24, 80);
  r.feed("\x1b[6;6H\x1b" "7");
  r.resize(3, 80);
  r.feed("\x1b" "8");
  EXPECT_EQ(cursor(r), std::pair(2, 5));

  // RI at the top of the region scrolls it down.
  auto ri = fed(3, 3, "a\x1bM");
  EXPECT_EQ(row_text(ri, 0), "   ");
  EXPECT_EQ(row_text(ri, 1), "a  ");

  // RIS clears the title, the grids and the pen, keeping what this call collected.
  Screen ris(3, 10);
  auto collected = ris.feed_collect("\x1b]2;t\x07\x1b[31mab\x07\x1b" "c");
  EXPECT_EQ(collected, "\x07");
  EXPECT_FALSE(ris.title());
  EXPECT_EQ(ris.pen(), CellAttrs{});
  EXPECT_EQ(ris.render_repaint(), kBlankRepaint);
}

TEST(ScreenModes, AlternateScreenAndTheSavedCursor) {
  auto s = fed(5, 10, "hello\x1b[3;4H\x1b[?1049h");
  EXPECT_TRUE(s.alternate_active());
  EXPECT_EQ(cursor(s), std::pair(0, 0));
  s.feed("alt\x1b[2;2H\x1b[?1049h");  // again: cleared, the cursor stays
  EXPECT_EQ(row_text(s, 0), "          ");
  EXPECT_EQ(cursor(s), std::pair(1, 1));
  s.feed("\x1b[?1049l");
  EXPECT_FALSE(s.alternate_active());
  EXPECT_EQ(cursor(s), std::pair(2, 3));
  EXPECT_EQ(row_text(s, 0), "hello     ");

  auto keep = fed(5, 10, "\x1b[?1047h\x1b[4;5H\x1b[?1047l");
  EXPECT_EQ(cursor(keep), std::pair(3, 4));

  // ESC 7, then 47 h, then 1049 l restores the position ESC 7 saved.
  auto mixed = fed(5, 10, "\x1b[2;3H\x1b" "7\x1b[?47h\x1b[5;5H\x1b[?1049l");
  EXPECT_FALSE(mixed.alternate_active());
  EXPECT_EQ(cursor(mixed), std::pair(1, 2));

  // Only the first parameter of a private mode counts.
  auto two = fed(5, 10, "\x1b[?1049h\x1b[?25;1049l");
  EXPECT_TRUE(two.alternate_active());
  EXPECT_FALSE(two.cursor_visible());
}

TEST(ScreenOsc, TitleAndWhatViewersGet) {
  EXPECT_EQ(fed(1, 5, "\x1b]2;a;b\x07").title(), "a;b");
  EXPECT_EQ(fed(1, 5, "\x1b]0\x07").title(), "");
  EXPECT_EQ(fed(1, 5, "\x1b]0;x\x1b\\").title(), "x");
  EXPECT_FALSE(fed(1, 5, "\x1b]1;icon\x07").title());

  struct Case {
    const char* in;
    const char* collected;
  } cases[] = {
      {"\x1b]8;;x\x07", ""},
      {"\x1b]52;c;?\x07", "\x1b]52;c;?\x07"},
      {"\x1b]1;i\x1b\\", "\x1b]1;i\x1b\\"},
      {"\x07", "\x07"},
      {"\x1b[?2004h", "\x1b[?2004h"},
      {"\x1b[4h", "\x1b[4h"},
      {"\x1b[c", "\x1b[0c"},
      {"\x1b[>1;2:3 q", "\x1b[>1;2:3 q"},
      {"\x1b[6n", ""},
      {"\x1b[?1;1049h", "\x1b[?1;1049h"},
      {"\x1b(B", ""},
      {"\x1b)0\x0e\x0f", ""},
      {"\x1b=", "\x1b="},
      {"\x1bP1$qm\x1b\\", ""},
      {"\x1b[31mred\x1b[0m", ""},
  };
  for (const auto& c : cases) {
    Screen s(3, 10);
    EXPECT_EQ(s.feed_collect(c.in), c.collected) << c.in;
  }
  // Outside feed_collect nothing is kept, and a sequence split across chunks still acts.
  Screen s(3, 10);
  s.feed("\x07\x1b[?20");
  EXPECT_EQ(s.feed_collect("04h"), "\x1b[?2004h");
  EXPECT_EQ(s.feed_collect(""), "");
}

TEST(ScreenResize, KeepsTheTopAndLimitsTheCursor) {
  Screen s(24, 80);
  s.feed("\x1b[24;80H");
  s.resize(0, 0);
  EXPECT_EQ(s.rows(), 1);
  EXPECT_EQ(s.cols(), 1);
  EXPECT_EQ(cursor(s), std::pair(0, 0));

  auto t = fed(3, 4, "top\r\nmid\r\nbot");
  t.resize(2, 4);
  EXPECT_EQ(row_text(t, 0), "top ");
  EXPECT_EQ(row_text(t, 1), "mid ");
  EXPECT_EQ(t.scroll_region(), region(0, 1));

  // A wide character cut by the new width leaves a blank.
  auto w = fed(1, 4, "ab\xe4\xb8\xad");
  w.resize(1, 3);
  EXPECT_EQ(w.cell(0, 2).ch, U' ');
  EXPECT_EQ(w.cell(0, 2).width, CellWidth::Narrow);

  auto same = fed(2, 4, "ab");
  auto before = same.render_repaint();
  same.resize(2, 4);
  EXPECT_EQ(same.render_repaint(), before);
}

TEST(ScreenCsi, CursorMovement) {
  struct Case {
    const char* in;
    int row, col;
  } cases[] = {
      {"\x1b[5;5H\x1b[H", 0, 0},
      {"\x1b[5;5H\x1b[0;0H", 0, 0},
      {"\x1b[999;999H", 9, 19},
      {"\x1b[2;5r\x1b[3;1H\x1b[5A", 0, 0},  // the region does not stop CUU
      {"\x1b[3;3H\x1b[2B", 4, 2},
      {"\x1b[3;3H\x1b[e", 3, 2},
      {"\x1b[3;3H\x1b[30C", 2, 19},
      {"\x1b[3;3H\x1b[a", 2, 3},
      {"\x1b[3;3H\x1b[D", 2, 1},
      {"\x1b[3;3H\x1b[2E", 4, 0},
      {"\x1b[3;3H\x1b[F", 1, 0},
      {"\x1b[3;3H\x1b[7G", 2, 6},
      {"\x1b[3;3H\x1b[7`", 2, 6},
      {"\x1b[3;3H\x1b[0G", 2, 0},
      {"\x1b[3;3H\x1b[9d", 8, 2},
      {"\x1b[3;3H\x1b[4;6f", 3, 5},
      {"\x1b[1;30r", 0, 0},  // invalid region: nothing
      {"\x1b[3;3H\x1b[5;5r", 2, 2},
      {"\x1b[3;3H\x1b[2;4r", 1, 0},
      {"\x1b[3;3H\x1b[r", 0, 0},
      {"\x1b[3;3H\x1b[?1J", 2, 2},
  };
  for (const auto& c : cases) {
    auto s = fed(10, 20, c.in);
    EXPECT_EQ(cursor(s), std::pair(c.row, c.col)) << c.in;
  }
  EXPECT_EQ(fed(24, 80, "\x1b[5;5r").scroll_region(), region(0, 23));
  EXPECT_EQ(fed(24, 80, "\x1b[2;10r").scroll_region(), region(1, 9));
}

TEST(ScreenCsi, PendingWrapSurvivesEditsAndEndsWithMovement) {
  for (const char* edit : {"\x1b[J", "\x1b[K", "\x1b[X", "\x1b[@", "\x1b[P", "\x1b[L", "\x1b[M", "\x1b[S", "\x1b[T",
                           "\x1b[1m"}) {
    auto s = fed(3, 3, "abc");
    s.feed(edit);
    EXPECT_TRUE(s.pending_wrap()) << edit + 1;
  }
  for (const char* move : {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1b[H", "\x1b[G", "\x1b[d"}) {
    auto s = fed(3, 3, "abc");
    s.feed(move);
    EXPECT_FALSE(s.pending_wrap()) << move + 1;
  }
}

TEST(ScreenCsi, EraseInsertDeleteAndScroll) {
  struct Case {
    const char* in;
    std::vector<std::string> rows;
  } cases[] = {
      {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[J", {"abcdef", "gh    ", "      "}},
      {"abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[1J", {"      ", "   jkl", "mnopqr"}},
      {"abcdef\r\nghijkl\x1b[2J", {"      ", "      ", "      "}},
      {"abcdef\x1b[1;4H\x1b[K", {"abc   ", "      ", "      "}},
      {"abcdef\x1b[1;4H\x1b[1K", {"    ef", "      ", "      "}},
      {"abcdef\x1b[1;4H\x1b[2K", {"      ", "      ", "      "}},
      {"abcdef\x1b[1;2H\x1b[2X", {"a  def", "      ", "      "}},
      {"abcdef\x1b[1;2H\x1b[2@", {"a  bcd", "      ", "      "}},
      {"abcdef\x1b[1;5H\x1b[3@", {"abcd  ", "      ", "      "}},
      {"abcdef\x1b[1;2H\x1b[2P", {"adef  ", "      ", "      "}},
      {"a\r\nb\r\nc\x1b[2;1H\x1b[L", {"a     ", "      ", "b     "}},
      {"a\r\nb\r\nc\x1b[1;1H\x1b[M", {"b     ", "c     ", "      "}},
      {"a\r\nb\r\nc\x1b[2;3r\x1b[1;1H\x1b[L\x1b[M", {"a     ", "b     ", "c     "}},  // outside: nothing
      {"a\r\nb\r\nc\x1b[S", {"b     ", "c     ", "      "}},
      {"a\r\nb\r\nc\x1b[2T", {"      ", "      ", "a     "}},
      {"a\r\nb\r\nc\x1b[9S", {"      ", "      ", "      "}},
  };
  for (const auto& c : cases) {
    auto s = fed(3, 6, c.in);
    for (std::uint16_t r = 0; r < 3; ++r) EXPECT_EQ(row_text(s, r), c.rows[r]) << c.in << " row " << r;
  }

  // Erasing gives the pen's background; ED leaves the cursor.
  auto bg = fed(2, 3, "ab\x1b[44m\x1b[2J");
  EXPECT_EQ(cursor(bg), std::pair(0, 2));
  for (std::uint16_t r = 0; r < 2; ++r)
    for (std::uint16_t col = 0; col < 3; ++col) EXPECT_EQ(bg.cell(r, col).attrs.bg, Color(Indexed{4}));
  EXPECT_EQ(cursor(fed(3, 10, "\x1b[1;6H\x1b[1K")), std::pair(0, 5));
  EXPECT_EQ(row_text(fed(1, 10, "abcdefghij\x1b[1;6H\x1b[1K"), 0), "      ghij");

  // DCH on the left half of a wide character leaves one blank, then what followed it.
  auto wide = fed(1, 6, "\xe4\xb8\xad" "xy\x1b[1;1H\x1b[P");
  EXPECT_EQ(wide.cell(0, 0).ch, U' ');
  EXPECT_EQ(wide.cell(0, 0).width, CellWidth::Narrow);
  EXPECT_EQ(wide.cell(0, 1).ch, U'x');
  EXPECT_EQ(wide.cell(0, 2).ch, U'y');
}

TEST(ScreenCsi, SgrSetsThePen) {
  struct Case {
    const char* in;
    CellAttrs pen;
  };
  CellAttrs bold_red;
  bold_red.bold = true;
  bold_red.fg = Indexed{1};
  CellAttrs rgb;
  rgb.fg = Rgb{10, 20, 30};
  CellAttrs ul_bold;
  ul_bold.underline = true;
  ul_bold.bold = true;
  CellAttrs ix44;
  ix44.fg = Indexed{44};
  CellAttrs bright;
  bright.fg = Indexed{9};
  bright.bg = Indexed{12};
  CellAttrs ul;
  ul.underline = true;
  CellAttrs bg5;
  bg5.bg = Indexed{5};
  CellAttrs all;
  all.italic = all.blink = all.inverse = all.hidden = all.strikethrough = true;
  const Case cases[] = {
      {"\x1b[1;31m", bold_red},
      {"\x1b[1;31m\x1b[0m", {}},
      {"\x1b[1;31m\x1b[m", {}},
      {"\x1b[38;2;10;20;30m", rgb},
      {"\x1b[38:2::10:20:30m", rgb},
      {"\x1b[38:2:10:20:30m", rgb},
      {"\x1b[38;2;10;20m", {}},
      {"\x1b[38;5m", {}},
      {"\x1b[38;4;1m", ul_bold},
      {"\x1b[38;5;300m", ix44},
      {"\x1b[91;104m", bright},
      {"\x1b[4:3m", ul},
      {"\x1b[48:5:5m", bg5},
      {"\x1b[1;2m\x1b[22m", {}},
      {"\x1b[3;5;7;8;9m", all},
      {"\x1b[3;5;7;8;9m\x1b[23;25;27;28;29m", {}},
      {"\x1b[31;39;41;49m", {}},
      {"\x1b[6;10;26;50;98;108m", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fed(1, 5, c.in).pen(), c.pen) << c.in + 1;
}

TEST(ScreenRepaint, SgrStrings) {
  CellAttrs bold_red;
  bold_red.bold = true;
  bold_red.fg = Indexed{1};
  CellAttrs bright;
  bright.fg = Indexed{15};
  bright.bg = Indexed{4};
  CellAttrs ext;
  ext.fg = Indexed{208};
  CellAttrs ul_rgb;
  ul_rgb.underline = true;
  ul_rgb.bg = Rgb{1, 2, 3};
  EXPECT_EQ(sgr_string({}), "\x1b[0m");
  EXPECT_EQ(sgr_string(bold_red), "\x1b[0;1;31m");
  EXPECT_EQ(sgr_string(bright), "\x1b[0;97;44m");
  EXPECT_EQ(sgr_string(ext), "\x1b[0;38;5;208m");
  EXPECT_EQ(sgr_string(ul_rgb), "\x1b[0;4;48;2;1;2;3m");
}

TEST(ScreenRepaint, RedrawsWhatTheScreenShows) {
  struct Case {
    std::uint16_t rows, cols;
    const char* in;
    std::string repaint;
  } cases[] = {
      {1, 1, "", kBlankRepaint},
      {30, 120, "", kBlankRepaint},
      {5, 20, "hi", "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Hhi\x1b[0m\x1b[r\x1b[?25h\x1b[1;3H"},
      {5, 20, "\x1b]2;t\x07\x1b[?1049h",
       "\x1b[?1049h\x1b]2;t\x07\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H"},
      {5, 20, "\x1b]0\x07", "\x1b[?1049l\x1b]2;\x07\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H"},
      {5, 20, "\x1b[31ma\r\nb",
       "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1H\x1b[0;31ma\x1b[2;1Hb\x1b[0;31m\x1b[r\x1b[?25h\x1b[2;2H"},
      {2, 10, "a  b   ", "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Ha  b\x1b[0m\x1b[r\x1b[?25h\x1b[1;8H"},
      {2, 10, "a\x1b[41m\x1b[K\x1b[0m",
       "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Ha\x1b[0;41m         \x1b[0m\x1b[r\x1b[?25h\x1b[1;2H"},
      {2, 10, "\xe4\xb8\xad\xcc\x81x",
       "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1H\xe4\xb8\xad\xcc\x81x\x1b[0m\x1b[r\x1b[?25h\x1b[1;4H"},
      {12, 10, "\x1b[2;10r\x1b[?25l",
       "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[2;10r\x1b[?25l\x1b[2;1H"},
  };
  for (const auto& c : cases) {
    auto s = fed(c.rows, c.cols, c.in);
    EXPECT_EQ(s.render_repaint(), c.repaint) << c.in;
    // Rendering changes nothing.
    EXPECT_EQ(s.render_repaint(), c.repaint) << c.in;
  }
}

TEST(ScreenRepaint, ARepaintFedToAFreshScreenReproducesIt) {
  const char* session =
      "\x1b]2;build\x07\x1b[1;32mok\x1b[0m \xe4\xb8\xad\xcc\x81 done\r\n"
      "\x1b[44m\x1b[Kblue\x1b[0m\r\n\x1b[38;2;1;2;3mrgb\x1b[3;8r\x1b[5;4H\x1b[4m";
  auto s = fed(8, 30, session);
  auto copy = fed(8, 30, s.render_repaint());
  for (std::uint16_t r = 0; r < 8; ++r)
    for (std::uint16_t c = 0; c < 30; ++c) EXPECT_EQ(copy.cell(r, c), s.cell(r, c)) << r << "," << c;
  EXPECT_EQ(copy.pen(), s.pen());
  EXPECT_EQ(copy.title(), s.title());
  EXPECT_EQ(copy.scroll_region(), s.scroll_region());
  EXPECT_EQ(cursor(copy), cursor(s));
  EXPECT_EQ(copy.render_repaint(), s.render_repaint());
}

// U+0080..U+009F in UTF-8 are C1 controls: kept as text, a repaint would hand them to a
// viewer's terminal as live controls.
TEST(ScreenRepaint, UTF8EncodedC1ControlsActAsControlsAndAreNeverWrittenBack) {
  struct Case {
    const char* in;
    std::string repaint;
  } cases[] = {
      // NEL: the next line, at its start.
      {"a\xc2\x85" "b", "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Ha\x1b[2;1Hb\x1b[0m\x1b[r\x1b[?25h\x1b[2;2H"},
      // CSI: the pen, as ESC [ sets it.
      {"a\xc2\x9b" "31mb",
       "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Ha\x1b[0;31mb\x1b[0;31m\x1b[r\x1b[?25h\x1b[1;3H"},
      // CSI: erasing the screen.
      {"a\xc2\x9b" "2Jb", "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1H b\x1b[0m\x1b[r\x1b[?25h\x1b[1;3H"},
      // OSC: the title.
      {"\xc2\x9d" "2;t\x07", "\x1b[?1049l\x1b]2;t\x07\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H"},
      // DCS: skipped to its end.
      {"a\xc2\x90" "1$qm\x1b\\b", "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Hab\x1b[0m\x1b[r\x1b[?25h\x1b[1;3H"},
      // An OSC string keeps none in the title.
      {"\x1b]2;a\xc2\x9b" "2J\xc2\x85" "b\x07",
       "\x1b[?1049l\x1b]2;a2Jb\x07\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H"},
  };
  for (const auto& c : cases) EXPECT_EQ(fed(3, 10, c.in).render_repaint(), c.repaint) << c.in;

  // Every one of them: the cell before it keeps nothing of it, and neither does the title.
  for (unsigned code = 0x80; code <= 0x9F; ++code) {
    const std::string c1 = {'\xc2', static_cast<char>(code)};
    auto s = fed(3, 10, "\r\nx" + c1 + "y\x1b\\");
    EXPECT_EQ(s.cell(1, 0), (Cell{U'x', {}, {}, CellWidth::Narrow})) << std::hex << code;
    EXPECT_EQ(s.render_repaint().find('\xc2'), std::string::npos) << std::hex << code;
    auto t = fed(3, 10, "\x1b]2;x" + c1 + "y\x07");
    EXPECT_EQ(t.title(), "xy") << std::hex << code;
    EXPECT_EQ(t.render_repaint().find('\xc2'), std::string::npos) << std::hex << code;
  }
}

TEST(ScreenParser, LimitsHold) {
  // More than 32 parameters: the sequence still acts with those kept.
  std::string many = "\x1b[";
  for (int i = 0; i < 40; ++i) many += "1;";
  many += "31m";
  auto s = fed(1, 5, many);
  EXPECT_TRUE(s.pen().bold);
  EXPECT_EQ(s.pen().fg, Color(DefaultColor{}));  // the 31 was past the limit

  // A value past 65535 saturates; the cursor is limited to the screen either way.
  EXPECT_EQ(cursor(fed(3, 3, "\x1b[99999999;2H")), std::pair(2, 1));

  // An OSC string keeps its first 1024 bytes ("2;" and 1022 of the title); no input stops the screen.
  auto t = fed(1, 5, "\x1b]2;" + std::string(5000, 'x') + "\x07z");
  ASSERT_TRUE(t.title());
  EXPECT_EQ(t.title()->size(), 1022u);
  EXPECT_EQ(t.cell(0, 0).ch, U'z');

  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  Screen n(5, 7);
  n.feed(noise);
  n.feed("\x1b\\\x1b[0m\x18");
  EXPECT_LT(n.cursor_row(), 5);
  EXPECT_LT(n.cursor_col(), 7);
  (void)n.render_repaint();
}

// ---- how the screen stores what it shows ----

TEST(ScreenStorage, APackedCellKeepsEveryAttributeWidthAndCharacter) {
  CellAttrs every{true, true, true, true, true, true, true, true, Rgb{255, 0, 128}, Indexed{255}};
  std::vector<CellAttrs> attrs = {CellAttrs{}, every};
  // Each flag alone, so that no two share a bit.
  for (int i = 0; i < 8; ++i) {
    CellAttrs a;
    bool* flags[] = {&a.bold, &a.dim, &a.italic, &a.underline, &a.blink, &a.inverse, &a.hidden, &a.strikethrough};
    *flags[i] = true;
    attrs.push_back(a);
  }
  // Colours that sit next to each other in a compact form: black, index 0 and the default.
  for (Color c : {Color(Indexed{0}), Color(Rgb{0, 0, 0}), Color(Rgb{255, 255, 255}), Color(Indexed{16}),
                  Color(DefaultColor{})}) {
    attrs.push_back(CellAttrs{.fg = c});
    attrs.push_back(CellAttrs{.bg = c});
  }
  for (const auto& a : attrs)
    for (char32_t ch : {U' ', U'a', U'\u4e2d', U'\U0001F600', U'\U0010FFFF'})
      for (CellWidth w : {CellWidth::Narrow, CellWidth::WideLead, CellWidth::WideTail}) {
        auto p = packed::pack(ch, a, w);
        EXPECT_EQ(packed::attrs(p), a) << sgr_string(a);
        EXPECT_EQ(packed::width(p), w);
        EXPECT_EQ(p.ch, static_cast<std::uint32_t>(ch));
        EXPECT_FALSE(packed::is_cluster(p));
        EXPECT_EQ(p == packed::kDefaultBlank, ch == U' ' && a == CellAttrs{} && w == CellWidth::Narrow);
      }

  // Through the screen: a wide character with two marks under every attribute.
  auto s = fed(2, 6, "\x1b[1;2;3;4;5;7;8;9;38;2;255;0;128;48;5;255m\xe4\xb8\xad\xcc\x81\xcc\x82x");
  Cell lead{U'\u4e2d', {U'\u0301', U'\u0302'}, every, CellWidth::WideLead};
  EXPECT_EQ(s.cell(0, 0), lead);
  EXPECT_EQ(s.cell(0, 1), (Cell{U' ', {}, every, CellWidth::WideTail}));
  EXPECT_EQ(s.cell(0, 2), (Cell{U'x', {}, every, CellWidth::Narrow}));
  auto copy = fed(2, 6, s.render_repaint());
  for (std::uint16_t c = 0; c < 6; ++c) EXPECT_EQ(copy.cell(0, c), s.cell(0, c)) << c;
}

TEST(ScreenStorage, TheAlternateScreenHoldsNothingOnceLeftAndThePrimaryStaysIntact) {
  auto s = fed(4, 10, "\x1b[1;31mred\x1b[0m\r\nplain\xcc\x81\x1b[2;3H");
  const std::size_t primary = s.stored_cells();
  std::vector<Cell> before;
  for (std::uint16_t r = 0; r < 4; ++r)
    for (std::uint16_t c = 0; c < 10; ++c) before.push_back(s.cell(r, c));

  struct Case {
    const char* enter;
    const char* leave;
    std::pair<int, int> cursor_after;
  } cases[] = {
      {"\x1b[?1049h", "\x1b[?1049l", {1, 2}},  // the saved position comes back
      {"\x1b[?1047h", "\x1b[?1047l", {2, 9}},  // the cursor stays where the alternate screen left it
      {"\x1b[?47h", "\x1b[?47l", {2, 9}},
  };
  for (const auto& c : cases) {
    auto t = s;
    t.feed(c.enter);
    EXPECT_EQ(t.stored_cells(), primary) << c.enter;  // entered, nothing written: no cells yet
    t.feed("\x1b[44mfull\x1b[2J\x1b[3;1Hscreen\xcc\x81 \xe4\xb8\xad");
    EXPECT_GT(t.stored_cells(), primary) << c.enter;
    EXPECT_EQ(row_text(t, 2), "screen ? ");  // the wide character's tail is not a column of its own here
    t.feed(c.leave);
    EXPECT_FALSE(t.alternate_active());
    EXPECT_EQ(t.stored_cells(), primary) << c.enter;
    EXPECT_EQ(cursor(t), c.cursor_after) << c.enter;
    std::size_t i = 0;
    for (std::uint16_t r = 0; r < 4; ++r)
      for (std::uint16_t col = 0; col < 10; ++col) EXPECT_EQ(t.cell(r, col), before[i++]) << r << "," << col;
    // Entered again: blank, whatever it held before.
    t.feed(c.enter);
    for (std::uint16_t r = 0; r < 4; ++r) EXPECT_EQ(row_text(t, r), "          ") << c.enter;
  }

  // Resized while on the alternate screen: both grids follow, the primary keeps its top.
  auto r = s;
  r.feed("\x1b[?1049hxyz");
  r.resize(2, 4);
  EXPECT_EQ(row_text(r, 0), "xyz ");
  r.feed("\x1b[?1049l");
  EXPECT_EQ(row_text(r, 0), "red ");
  EXPECT_EQ(row_text(r, 1), "plai");
  EXPECT_EQ(r.cell(0, 0).attrs.fg, Color(Indexed{1}));
  EXPECT_EQ(r.stored_cells(), 8u);
}

TEST(ScreenStorage, BlankRowsHoldNoCells) {
  struct Case {
    const char* in;
    std::size_t rows_held;  // of a 24x80 screen
  } cases[] = {
      {"", 0},
      {"$ ", 1},
      {"$ ls\r\na b\r\n$ ", 3},
      {"$ ls\r\na b\r\n$ \x1b[H\x1b[2J", 0},           // clear
      {"$ ls\r\na b\r\n$ \x1b[3J", 0},
      {"one\r\x1b[K", 0},                               // the only line erased
      {"one\x1b[1K", 0},                                // erased up to the cursor
      {"one\r\ntwo\x1b[2;1H\x1b[2K\x1b[1;1H\x1b[0K", 0},
      {"one\x1b[2D\x1b[K", 1},                          // "o" is left
      {"\x1b[44m\x1b[2J", 24},                          // an erase with a background colour is kept
      {"\x1b[44m\x1b[K\x1b[0m\x1b[K", 0},
      {"one\r\x1b[3P", 0},                              // deleted to blanks
      {"\x1b[5@\x1b[3P\x1b[2L\x1b[2M\x1b[S\x1b[T\x1b[5X", 0},  // edits of blank rows make none
      {"one\r\n\x1b[20S", 0},                           // scrolled off
      {"one\r\n\x1b[44m\x1b[2S", 2},                    // scrolled in with the pen's background
      {"one\x1b" "c", 0},                               // reset
  };
  for (const auto& c : cases) {
    auto s = fed(24, 80, c.in);
    EXPECT_EQ(s.stored_cells(), c.rows_held * 80) << c.in;
  }
  // What the rows show is unchanged by holding none.
  auto erased = fed(3, 5, "abcde\x1b[1;3H\x1b[K");
  EXPECT_EQ(row_text(erased, 0), "ab   ");
  EXPECT_EQ(erased.cell(1, 4), Cell{});
}

TEST(ScreenStorage, ZeroWidthCharactersStayWithTheirCellAsCellsMove) {
  // Row 0: a\u0301 b c\u0302; each case moves cells, then a mark is added at the cursor.
  const std::string start = "a\xcc\x81" "bc\xcc\x82";
  struct Case {
    const char* edit;
    std::vector<std::pair<std::uint16_t, std::vector<char32_t>>> marks;  // columns of row 0 with marks
    std::uint16_t row = 0;
  } cases[] = {
      {"\x1b[1;1H\x1b[2@\x1b[1;5H\xcc\x83", {{2, {U'\u0301'}}, {3, {U'\u0303'}}, {4, {U'\u0302'}}}},  // insert
      {"\x1b[1;1H\x1b[P\x1b[1;3H\xcc\x83", {{1, {U'\u0302', U'\u0303'}}}},                     // delete
      {"\x1b[1;2H\x1b[X", {{0, {U'\u0301'}}, {2, {U'\u0302'}}}},                              // erase between
      {"\x1b[1;3Hz", {{0, {U'\u0301'}}}},                                                      // overwritten
      {"\x1b[1;1H\x1b[L\x1b[2;1H\x1b[C\xcc\x83", {{0, {U'\u0301', U'\u0303'}}, {2, {U'\u0302'}}}, 1},  // line in
      {"\x1b[1;1H\x1bM\x1b[2;2H\xcc\x83", {{0, {U'\u0301', U'\u0303'}}, {2, {U'\u0302'}}}, 1},  // scrolled down
  };
  for (const auto& c : cases) {
    auto s = fed(3, 6, start + c.edit);
    for (std::uint16_t col = 0; col < 6; ++col) {
      std::vector<char32_t> want;
      for (const auto& [at, m] : c.marks)
        if (at == col) want = m;
      EXPECT_EQ(s.cell(c.row, col).zero_width, want) << c.edit << " col " << col;
    }
    auto copy = fed(3, 6, s.render_repaint());
    for (std::uint16_t col = 0; col < 6; ++col) EXPECT_EQ(copy.cell(c.row, col), s.cell(c.row, col)) << c.edit;
  }

  // Marks written over and over where they are soon overwritten: the pool stays small and
  // the cells that keep theirs are right.
  Screen churn(4, 20);
  churn.feed("\x1b[4;1Hkeep\xcc\x81\x1b[H");
  for (int i = 0; i < 5000; ++i) churn.feed(i % 2 ? "e\xcc\x81\xcc\x82\r" : "\xe4\xb8\xad\xcc\x83 x\xcc\x84\r");
  EXPECT_LE(churn.stored_clusters(), 200u);
  EXPECT_EQ(churn.cell(0, 0), (Cell{U'e', {U'\u0301', U'\u0302'}, {}, CellWidth::Narrow}));
  EXPECT_EQ(churn.cell(0, 1), Cell{});  // the wide character's tail, split by the "e"
  EXPECT_EQ(churn.cell(0, 3).zero_width, std::vector<char32_t>{U'\u0304'});
  EXPECT_EQ(churn.cell(3, 3), (Cell{U'p', {U'\u0301'}, {}, CellWidth::Narrow}));
}

TEST(ScreenCharsets, LineDrawingIsStoredAsTheBoxCharactersItShows) {
  // ncurses draws boxes with ESC ( 0 (xterm) or SO after ESC ) 0 (screen, tmux).
  auto s = fed(3, 10, "\x1b(0lqk\x1b(Blqk\r\n\x1b)0x\x0ex\x0fx\x0e~_\x0f");
  const char32_t top[] = {U'┌', U'─', U'┐', U'l', U'q', U'k'};
  for (std::uint16_t c = 0; c < 6; ++c) EXPECT_EQ(s.cell(0, c).ch, top[c]) << c;
  const char32_t second[] = {U'x', U'│', U'x', U'·', U'\u00A0'};
  for (std::uint16_t c = 0; c < 5; ++c) EXPECT_EQ(s.cell(1, c).ch, second[c]) << c;

  // A late viewer is left with the sets the program chose, so what it draws next matches.
  auto drawing = fed(2, 10, "\x1b(0\x1b)0\x0eq");
  const std::string repaint = drawing.render_repaint();
  EXPECT_NE(repaint.find("\x1b(0\x1b)0\x0e"), std::string::npos) << repaint;
  auto copy = fed(2, 10, repaint);
  EXPECT_EQ(copy.render_repaint(), repaint);
  copy.feed("q");
  EXPECT_EQ(copy.cell(0, 1).ch, U'─');
  // A reset goes back to ASCII, and a screen that never chose a set repaints as before.
  drawing.feed("\x1b" "cq");
  EXPECT_EQ(drawing.cell(0, 0).ch, U'q');
  EXPECT_EQ(drawing.render_repaint().find("\x1b("), std::string::npos);
}

TEST(ScreenCsi, AControlWithAPrivateMarkerIsNotThePlainOneOfItsFinal) {
  struct Case {
    const char* in;
    const char* collected;
  } cases[] = {
      {"\x1b[>4;2m", "\x1b[>4;2m"},  // vim's modifyOtherKeys
      {"\x1b[?4m", "\x1b[?4m"},
      {"\x1b[>T", "\x1b[>0T"},
      {"\x1b[=1c", "\x1b[=1c"},
  };
  for (const auto& c : cases) {
    Screen s(3, 5);
    s.feed("ab\r\ncd\x1b[1;1H");
    EXPECT_EQ(s.feed_collect(c.in), c.collected) << c.in + 1;
    EXPECT_EQ(s.pen(), CellAttrs{}) << c.in + 1;
    EXPECT_EQ(row_text(s, 0), "ab   ") << c.in + 1;
    EXPECT_EQ(row_text(s, 1), "cd   ") << c.in + 1;
  }
  // The DEC selective erases act as the plain ones.
  EXPECT_EQ(row_text(fed(1, 5, "abc\x1b[1G\x1b[?K"), 0), "     ");
}

TEST(ScreenCsi, EraseFromTheCursorWithAWrapPendingKeepsTheLastColumn) {
  for (const char* edit : {"\x1b[K", "\x1b[J", "\x1b[X", "\x1b[2X"}) {
    auto s = fed(2, 5, "abcde");
    s.feed(edit);
    EXPECT_EQ(row_text(s, 0), "abcde") << edit + 1;
    EXPECT_TRUE(s.pending_wrap()) << edit + 1;
    s.feed("f");
    EXPECT_EQ(row_text(s, 1), "f    ") << edit + 1;
  }
  // Erasing up to the cursor, or from it once the wrap is gone, takes the last column.
  EXPECT_EQ(row_text(fed(1, 5, "abcde\x1b[1K"), 0), "     ");
  EXPECT_EQ(row_text(fed(1, 5, "abcde\x1b[5G\x1b[K"), 0), "abcd ");
}

TEST(ScreenWidth, ColumnsAsTheCLibraryCountsThem) {
  struct Case {
    char32_t ch;
    int width;
  } cases[] = {
      {U'a', 1},       {0x07, 0},       {0x9B, 0},       {0x0301, 0},     {0x00AD, 1},     {0x200B, 0},
      {0x1160, 0},     {0x4E00, 2},     {0x1F600, 2},    {0xE0100, 0},
      {0x11001, 0},    {0x1E8D0, 0},    {0x1D167, 0},  // combining marks outside the BMP
      {0x1F6DD, 2},    {0x16FF0, 2},    {0x1F7F0, 2},    {0x1F979, 2},  // wide since Unicode 13 and 14
  };
  for (const auto& c : cases) EXPECT_EQ(qel::term::width::of(c.ch), c.width) << std::hex << static_cast<unsigned>(c.ch);
}

// Plain text is laid down a run at a time: however the same bytes are cut into feeds,
// and wherever a run meets a wide character, a wrap or the bottom line, the screen
// ends as it does when every character is printed on its own.
TEST(ScreenPrint, TextLaidDownARunAtATimeMatchesPrintingEachCharacter) {
  const std::string wide = "\xe4\xb8\xad";  // one wide character
  struct Case {
    const char* what;
    std::uint16_t rows, cols;
    std::string bytes;
  } cases[] = {
      {"a run exactly one row long, then more", 3, 5, "abcde" "fg"},
      {"a run longer than several rows scrolls", 3, 4, "0123456789abcdefghij"},
      {"a run over a wide character's tail", 2, 8, wide + wide + "\x1b[1;2Hxy"},
      {"a run that ends on a wide character's lead", 2, 8, wide + wide + "\x1b[1;1Habc"},
      {"a run ending just before a wide tail", 2, 8, "ab" + wide + "\x1b[1;1Hab" "c"},
      {"a coloured run between resets", 2, 10, "\x1b[31;1mred\x1b[0m plain\x1b[44mblue"},
      {"line drawing stays per character", 2, 10, "\x1b(0qqq\x1b(Bqqq"},
      {"runs cut by controls and UTF-8", 3, 6, "ab\tcd\r\nef\xc3\xa9gh\bij"},
      {"a run at the last column with a pending wrap", 2, 4, "abc\x1b[1;4Hde"},
  };
  for (const auto& c : cases) {
    Screen whole = fed(c.rows, c.cols, c.bytes);
    Screen bytewise(c.rows, c.cols);
    for (char b : c.bytes) bytewise.feed(std::string_view(&b, 1));
    Screen halves(c.rows, c.cols);
    for (std::size_t at = 0; at < c.bytes.size(); at += 3) halves.feed(std::string_view(c.bytes).substr(at, 3));
    for (const Screen* s : {&bytewise, &halves}) {
      EXPECT_EQ(s->render_repaint(), whole.render_repaint()) << c.what;
      EXPECT_EQ(cursor(*s), cursor(whole)) << c.what;
      EXPECT_EQ(s->pending_wrap(), whole.pending_wrap()) << c.what;
    }
  }
  // Where the cut wide characters go, and the pen each cell of a run takes.
  auto tail = fed(2, 8, wide + wide + "\x1b[1;2Hxy");
  EXPECT_EQ(row_text(tail, 0), " xy     ");
  EXPECT_EQ(tail.cell(0, 3).width, CellWidth::Narrow);
  auto lead = fed(2, 8, "ab" + wide + "\x1b[1;1Habc");
  EXPECT_EQ(row_text(lead, 0), "abc     ");
  auto pen = fed(2, 10, "\x1b[31;1mred\x1b[0m.");
  EXPECT_TRUE(pen.cell(0, 2).attrs.bold);
  EXPECT_EQ(pen.cell(0, 2).attrs.fg, Color{Indexed{1}});
  EXPECT_FALSE(pen.cell(0, 3).attrs.bold);
  auto wrap = fed(2, 4, "abcdef");
  EXPECT_EQ(row_text(wrap, 0), "abcd");
  EXPECT_EQ(row_text(wrap, 1), "ef  ");
  EXPECT_EQ(cursor(wrap), std::pair(1, 2));
}

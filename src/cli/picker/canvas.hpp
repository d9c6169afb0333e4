// A frame of styled cells that the picker's screens are painted into, and the few
// widgets they are made of: a titled block, a list that keeps its selected item in
// view, and a paragraph that may wrap at word boundaries. The terminal side copies a
// finished frame to the screen; tests read it back as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli::picker::canvas {

enum class Colour : std::uint8_t { Default, DarkGrey, Green, Amber, Blue, Red, Cyan, Yellow };

struct Style {
  Colour fg = Colour::Default;
  bool bold = false;
  bool dim = false;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

struct ListItem {
  Line line;
  Style style;  // laid under the spans: a span's own colour and modifiers win
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Cell {
  std::string glyph = " ";
  Style style;
  bool continuation = false;  // the right half of a double-width character
};

// Terminal columns taken by one character.
int char_width(char32_t c);
int text_width(std::string_view text);

class Canvas {
 public:
  Canvas(int width, int height);
  int width() const { return w_; }
  int height() const { return h_; }
  Rect area() const { return {0, 0, w_, h_}; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * w_ + x)]; }

  // Writes a line from (x, y), clipped at the right edge of `clip`; returns the
  // column after the last cell written.
  int put_line(int x, int y, const Line& line, Rect clip, Style under = {});
  // Row y as text (double-width continuations skipped), trailing blanks kept.
  std::string row_text(int y) const;
  // Every row, each followed by a line feed.
  std::string text() const;

 private:
  int w_, h_;
  std::vector<Cell> cells_;
};

// A single-line border on all four sides with the title in the top edge; returns the
// inner area.
Rect draw_block(Canvas& c, Rect area, std::string_view title);
// Items from the first one; when the selected item lies below the visible rows, the
// list scrolls just far enough that it becomes the last visible row.
void draw_list(Canvas& c, Rect area, const std::vector<ListItem>& items, std::optional<std::size_t> selected);
// Lines are clipped at the right edge unless `wrap`: then they break at word
// boundaries, with leading blanks of continuation lines dropped.
void draw_paragraph(Canvas& c, Rect area, const std::vector<Line>& lines, bool wrap);

// Vertical split: each entry a fixed height, or -1 for the rest (shared evenly).
std::vector<Rect> split_rows(Rect area, const std::vector<int>& heights);
// Two columns of half the width each; the left one takes the odd column.
std::pair<Rect, Rect> split_halves(Rect area);

}  // namespace qel::cli::picker::canvas

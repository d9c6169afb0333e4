/*
 * Draws styled text, frames, lists and paragraphs into a grid of character cells, and divides
 * areas into smaller ones. The drawing functions all go through Canvas::put_line, which clips to
 * an area and writes one cell per column. Text is first turned into its drawn form, and text_width
 * measures that same form, so layout and output agree on columns. Later calls overwrite the cells
 * of earlier ones, so the order of drawing decides what shows.
 */
#include "cli/picker/canvas.hpp"

#include <algorithm>

#include "platform/utf8.hpp"
#include "proto/oneline.hpp"

namespace qel::cli::picker::canvas {

int char_width(char32_t c) {
  if (c == 0) return 0;
  // These take no column of their own: combining marks, the zero width space and variation
  // selectors.
  if ((c >= 0x300 && c <= 0x36F) || c == 0x200B || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  // Blocks that terminals show two columns wide, among them Hangul, the CJK ideographs, fullwidth
  // forms and many emoji.
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

namespace {

// A span's text as the frame draws it: tab and line ends as blanks, every other
// character a terminal would obey (and every byte that is not UTF-8) in its visible form.
std::string drawn(std::string_view text) {
  std::string out;
  // Each round moves on by the decoded length, so the decoder must report at least one byte even
  // for invalid input, or the loop would not end.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::utf8::decode_utf8(text, i);
    const std::string_view bytes = text.substr(i, d.len);
    i += d.len;
    if (d.valid && (d.ch == '\t' || d.ch == '\n' || d.ch == '\r'))
      out += ' ';
    else if (!d.valid || proto::oneline::obeyed_by_terminal(d.ch))
      out += proto::oneline::visible(bytes);
    else
      out += bytes;
  }
  return out;
}

}  // namespace

int text_width(std::string_view raw) {
  // Measured after the replacement, so a tab counts as one column and a control character as wide
  // as its visible form.
  const std::string text = drawn(raw);
  int n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto d = platform::utf8::decode_utf8(text, i);
    n += char_width(d.ch);
    i += d.len;
  }
  return n;
}

Canvas::Canvas(int width, int height)
    : w_(std::max(width, 0)), h_(std::max(height, 0)), cells_(static_cast<std::size_t>(w_ * h_)) {}

namespace {

Style layered(Style span, Style under) {
  Style s;
  // The span's own colour wins, and Default means that it has none, so the colour beneath shows
  // through. Bold and dim add up: a span cannot switch off what its row sets.
  s.fg = span.fg != Colour::Default ? span.fg : under.fg;
  s.bold = span.bold || under.bold;
  s.dim = span.dim || under.dim;
  return s;
}

}  // namespace

int Canvas::put_line(int x, int y, const Line& line, Rect clip, Style under) {
  // One past the last column that may be written, limited by both the clip and the canvas.
  const int right = std::min(clip.x + clip.w, w_);
  // A row outside the clip or the canvas draws nothing and gives `x` back unchanged.
  if (y < clip.y || y >= clip.y + clip.h || y < 0 || y >= h_) return x;
  for (const auto& span : line) {
    const Style st = layered(span.style, under);
    const std::string text = drawn(span.text);
    for (std::size_t i = 0; i < text.size();) {
      auto d = platform::utf8::decode_utf8(text, i);
      std::string glyph(text.substr(i, d.len));
      i += d.len;
      const int cw = char_width(d.ch);
      if (cw == 0) {
        if (x > clip.x && x - 1 < right) cells_[static_cast<std::size_t>(y * w_ + x - 1)].glyph += glyph;
        continue;
      }
      // A wide character is never split: at column 9 with `right` at 10 it is left out, column 9
      // keeps what it had, and the line ends there.
      if (x + cw > right) return right;
      // Characters left of the clip are not drawn but still move `x`, so text slides under the
      // edge: "abcd" from x = -2 with the clip at 0 shows "cd" in columns 0 and 1.
      if (x >= clip.x) {
        Cell& cell = cells_[static_cast<std::size_t>(y * w_ + x)];
        cell = Cell{glyph, st, false};
        // The second column is marked as a continuation, so that row_text gives the character
        // once. The test against `right` has already made sure that x + 1 lies in the row.
        if (cw == 2) cells_[static_cast<std::size_t>(y * w_ + x + 1)] = Cell{"", st, true};
      }
      x += cw;
    }
  }
  return x;
}

std::string Canvas::row_text(int y) const {
  std::string out;
  for (int x = 0; x < w_; ++x) {
    const Cell& c = at(x, y);
    // The result can have fewer characters than the canvas has columns, so a column number is not
    // an index into it.
    if (!c.continuation) out += c.glyph;
  }
  return out;
}

std::string Canvas::text() const {
  std::string out;
  for (int y = 0; y < h_; ++y) out += row_text(y) + "\n";
  return out;
}

Rect draw_block(Canvas& c, Rect a, std::string_view title) {
  if (a.w <= 0 || a.h <= 0) return {a.x, a.y, 0, 0};
  const Rect clip = a;
  auto put = [&](int x, int y, std::string_view g) { c.put_line(x, y, {{std::string(g), {}}}, clip); };
  for (int x = a.x + 1; x < a.x + a.w - 1; ++x) {
    put(x, a.y, "\u2500");
    // A block one row high has only its top edge; without the test the bottom edge would be drawn
    // over it.
    if (a.h > 1) put(x, a.y + a.h - 1, "\u2500");
  }
  for (int y = a.y + 1; y < a.y + a.h - 1; ++y) {
    put(a.x, y, "\u2502");
    if (a.w > 1) put(a.x + a.w - 1, y, "\u2502");
  }
  put(a.x, a.y, "\u250c");
  // In a block one column wide, the right corner would fall on the left one and replace it.
  if (a.w > 1) put(a.x + a.w - 1, a.y, "\u2510");
  if (a.h > 1) {
    put(a.x, a.y + a.h - 1, "\u2514");
    if (a.w > 1) put(a.x + a.w - 1, a.y + a.h - 1, "\u2518");
  }
  // Comes after the top edge, because it replaces part of it. Its clip is two columns narrower
  // than the block, so a long title cannot reach the corners.
  if (!title.empty() && a.w > 2) c.put_line(a.x + 1, a.y, {{std::string(title), {}}}, {a.x + 1, a.y, a.w - 2, 1});
  // The area inside the frame, for the caller to draw into; its size stops at 0 for blocks too
  // small to have an inside.
  return {a.x + 1, a.y + 1, std::max(a.w - 2, 0), std::max(a.h - 2, 0)};
}

void draw_list(Canvas& c, Rect a, const std::vector<ListItem>& items, std::optional<std::size_t> selected) {
  if (a.w <= 0 || a.h <= 0) return;
  std::size_t offset = 0;
  const auto rows = static_cast<std::size_t>(a.h);
  // Scrolls just far enough to put the selected item on the last row: item 12 with 10 rows gives
  // offset 3 and shows items 3 to 12. A selection past the end of the list leaves the offset at 0.
  if (selected && *selected < items.size() && *selected >= rows) offset = *selected - rows + 1;
  for (std::size_t i = offset; i < items.size() && i - offset < rows; ++i) {
    const int y = a.y + static_cast<int>(i - offset);
    // The item's style covers its whole row, not only its text.
    if (items[i].style != Style{}) c.put_line(a.x, y, {{std::string(static_cast<std::size_t>(a.w), ' '), {}}}, a, items[i].style);
    // The text must follow the blanks, which would otherwise wipe it out.
    c.put_line(a.x, y, items[i].line, a, items[i].style);
  }
}

namespace {

// Breaks one line into rows of at most `width` columns at spaces.
std::vector<Line> wrap_line(const Line& line, int width) {
  std::vector<Line> out;
  Line row;
  int used = 0;
  // Walk characters, grouping words (runs without spaces) and the spaces between.
  std::vector<std::pair<Span, bool>> pieces;  // (piece, is_space)
  for (const auto& span : line) {
    std::string cur;
    bool cur_space = false;
    for (std::size_t i = 0; i < span.text.size();) {
      auto d = platform::utf8::decode_utf8(span.text, i);
      std::string g(span.text.substr(i, d.len));
      i += d.len;
      const bool sp = d.ch == ' ';
      // A piece ends where blank changes to non-blank or back, and at the end of each span, so
      // every piece has one style. Only the space character separates words; a tab stays inside
      // its word.
      if (!cur.empty() && sp != cur_space) {
        pieces.push_back({Span{cur, span.style}, cur_space});
        cur.clear();
      }
      cur_space = sp;
      cur += g;
    }
    if (!cur.empty()) pieces.push_back({Span{cur, span.style}, cur_space});
  }
  // Adjacent non-space pieces of different spans form one word.
  std::size_t i = 0;
  while (i < pieces.size()) {
    if (pieces[i].second) {
      // Blanks at the start of a row are dropped, including those that open the line.
      if (used > 0) {
        const int w = text_width(pieces[i].first.text);
        if (used + w <= width) {
          row.push_back(pieces[i].first);
          used += w;
        } else {
          // Blanks that do not fit end the row and vanish with the break: "hello world" at width 5
          // gives "hello" and "world".
          out.push_back(std::move(row));
          row.clear();
          used = 0;
        }
      }
      ++i;
      continue;
    }
    // The whole word is measured before any of it is placed, so a change of style inside a word
    // never becomes a break.
    std::size_t j = i;
    int w = 0;
    while (j < pieces.size() && !pieces[j].second) w += text_width(pieces[j++].first.text);
    // At width 5, "ab  cd" has used 4 columns when "cd" needs 2 more, so the row ends as "ab" and
    // "cd" opens the next one.
    if (used > 0 && used + w > width) {
      // Trailing blanks of the finished row are not drawn either.
      while (!row.empty() && !row.back().text.empty() && row.back().text.find_first_not_of(' ') == std::string::npos)
        row.pop_back();
      out.push_back(std::move(row));
      row.clear();
      used = 0;
    }
    for (std::size_t k = i; k < j; ++k) row.push_back(pieces[k].first);
    used += w;
    // A word longer than the row is cut into row-sized pieces by the clip of the
    // next rows: carry what does not fit.
    while (used > width && width > 0) {
      Line head, tail;
      int taken = 0;
      for (const auto& sp : row) {
        std::string h, t;
        for (std::size_t b = 0; b < sp.text.size();) {
          auto d = platform::utf8::decode_utf8(sp.text, b);
          std::string g(sp.text.substr(b, d.len));
          b += d.len;
          const int cw = char_width(d.ch);
          if (t.empty() && taken + cw <= width) {
            h += g;
            taken += cw;
          } else {
            t += g;
          }
        }
        if (!h.empty()) head.push_back({h, sp.style});
        if (!t.empty()) tail.push_back({t, sp.style});
      }
      out.push_back(std::move(head));
      row = std::move(tail);
      used = 0;
      for (const auto& sp : row) used += text_width(sp.text);
    }
    i = j;
  }
  // Pushed even when empty, so an empty line still takes up one row of the paragraph.
  out.push_back(std::move(row));
  return out;
}

}  // namespace

void draw_paragraph(Canvas& c, Rect a, const std::vector<Line>& lines, bool wrap) {
  if (a.w <= 0 || a.h <= 0) return;
  int y = a.y;
  for (const auto& line : lines) {
    if (y >= a.y + a.h) return;
    if (!wrap) {
      // Without wrapping, each line takes exactly one row and put_line cuts off what is too long.
      c.put_line(a.x, y++, line, a);
      continue;
    }
    for (const auto& row : wrap_line(line, a.w)) {
      if (y >= a.y + a.h) return;
      c.put_line(a.x, y++, row, a);
    }
  }
}

// A negative height marks a flexible row; the flexible rows share what the fixed ones leave. There
// is one area for each height, in the same order.
std::vector<Rect> split_rows(Rect a, const std::vector<int>& heights) {
  int fixed = 0, flexible = 0;
  for (int h : heights) {
    if (h < 0)
      ++flexible;
    else
      fixed += h;
  }
  const int rest = std::max(a.h - fixed, 0);
  std::vector<Rect> out;
  int y = a.y;
  int flex_left = flexible, rest_left = rest;
  for (int h : heights) {
    int take = h;
    if (h < 0) {
      // Dividing by the rows still to come leaves the remainder to the later ones: height 10 with
      // {3, -1, -1} gives 3, 3 and 4. The divisor is at least 1, because this loop meets the same
      // negative heights that were counted above.
      take = rest_left / flex_left;
      rest_left -= take;
      --flex_left;
    }
    // Fixed heights that add up to too much are cut from the end: {6, 6} in height 10 gives 6 and
    // 4, and any further row gets 0.
    take = std::clamp(take, 0, std::max(a.y + a.h - y, 0));
    out.push_back({a.x, y, a.w, take});
    y += take;
  }
  return out;
}

std::pair<Rect, Rect> split_halves(Rect a) {
  // An odd width gives its extra column to the left half: 81 splits into 41 and 40.
  const int left = a.w - a.w / 2;
  return {{a.x, a.y, left, a.h}, {a.x + left, a.y, a.w - left, a.h}};
}

}  // namespace qel::cli::picker::canvas

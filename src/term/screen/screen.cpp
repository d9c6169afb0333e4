#include "term/screen/screen.hpp"

#include <algorithm>

#include "proto/text.hpp"
#include "term/screen/char_width.hpp"

namespace qel::term::screen {

namespace {

Grid blank_grid(std::uint16_t rows, std::uint16_t cols) { return Grid(rows, Row(cols)); }

// A cell that was half of a wide character: a blank keeping its attributes.
void dissolve(Cell& c) {
  c.ch = U' ';
  c.zero_width.clear();
  c.width = CellWidth::Narrow;
}

// The first sub-parameter of group i, 0 when there is none.
std::uint16_t group_first(const vt::Params& p, std::size_t i) {
  return i < p.size() && !p[i].empty() ? p[i][0] : 0;
}

}  // namespace

Screen::Screen(std::uint16_t rows, std::uint16_t cols)
    : rows_(std::max<std::uint16_t>(rows, 1)), cols_(std::max<std::uint16_t>(cols, 1)) {
  blank_state();
}

void Screen::blank_state() {
  primary_ = blank_grid(rows_, cols_);
  alternate_ = blank_grid(rows_, cols_);
  alternate_active_ = false;
  cursor_row_ = cursor_col_ = 0;
  pending_wrap_ = false;
  saved_cursor_.reset();
  scroll_top_ = 0;
  scroll_bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  pen_ = {};
  cursor_visible_ = true;
  title_.reset();
}

void Screen::feed(std::string_view bytes) { parser_.advance(*this, bytes); }

std::string Screen::feed_collect(std::string_view bytes) {
  passthrough_.emplace();
  parser_.advance(*this, bytes);
  std::string out = std::move(*passthrough_);
  passthrough_.reset();
  return out;
}

Cell Screen::erase_blank() const {
  Cell c;
  c.attrs.bg = pen_.bg;
  return c;
}

void Screen::line_feed() {
  if (cursor_row_ == scroll_bottom_)
    scroll_up(1);
  else if (cursor_row_ + 1 < rows_)
    ++cursor_row_;
}

void Screen::scroll_up(std::size_t n) {
  auto& g = grid();
  const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
  n = std::min(n, height);
  if (n == 0) return;
  auto first = g.begin() + scroll_top_, last = g.begin() + scroll_bottom_ + 1;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(n), last);
  for (auto it = last - static_cast<std::ptrdiff_t>(n); it != last; ++it) *it = Row(cols_, erase_blank());
}

void Screen::scroll_down(std::size_t n) {
  auto& g = grid();
  const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
  n = std::min(n, height);
  if (n == 0) return;
  auto first = g.begin() + scroll_top_, last = g.begin() + scroll_bottom_ + 1;
  std::rotate(first, last - static_cast<std::ptrdiff_t>(n), last);
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(n); ++it) *it = Row(cols_, erase_blank());
}

void Screen::split_wide_at(std::uint16_t row, std::uint16_t col) {
  auto& line = grid()[row];
  auto& c = line[col];
  if (c.width == CellWidth::WideLead) {
    dissolve(c);
    if (col + 1 < cols_ && line[col + 1].width == CellWidth::WideTail) dissolve(line[col + 1]);
  } else if (c.width == CellWidth::WideTail) {
    dissolve(c);
    if (col > 0 && line[col - 1].width == CellWidth::WideLead) dissolve(line[col - 1]);
  }
}

void Screen::split_wide_edges(std::uint16_t row, std::uint16_t start, std::uint16_t end) {
  if (start >= end || row >= rows_) return;
  auto& line = grid()[row];
  if (start < cols_ && line[start].width == CellWidth::WideTail) split_wide_at(row, start);
  if (end < cols_ && line[end].width == CellWidth::WideTail) split_wide_at(row, end);
}

void Screen::erase_cells(std::uint16_t row, std::uint16_t from, std::uint16_t to) {
  to = std::min(to, cols_);
  auto& line = grid()[row];
  for (std::uint16_t c = from; c < to; ++c) line[c] = erase_blank();
}

void Screen::print(char32_t c) {
  int w = width::of(c);
  if (w == 0) {
    if (cursor_col_ == 0 && !pending_wrap_) return;
    std::uint16_t target = pending_wrap_ ? cursor_col_ : static_cast<std::uint16_t>(cursor_col_ - 1);
    target = std::min<std::uint16_t>(target, static_cast<std::uint16_t>(cols_ - 1));
    auto& line = grid()[cursor_row_];
    if (line[target].width == CellWidth::WideTail && target > 0) --target;
    line[target].zero_width.push_back(c);
    return;
  }
  if (w == 2 && cols_ == 1) w = 1;
  if (pending_wrap_) {
    cursor_col_ = 0;
    line_feed();
    pending_wrap_ = false;
  }
  std::uint16_t x = cursor_col_;
  if (w == 2 && x + 2 > cols_) {
    cursor_col_ = 0;
    line_feed();
    x = 0;
  }
  split_wide_edges(cursor_row_, x, static_cast<std::uint16_t>(std::min<int>(x + w, cols_)));
  auto& line = grid()[cursor_row_];
  line[x] = Cell{c, {}, pen_, w == 2 ? CellWidth::WideLead : CellWidth::Narrow};
  if (w == 2) line[x + 1] = Cell{U' ', {}, pen_, CellWidth::WideTail};
  if (x + w < cols_) {
    cursor_col_ = static_cast<std::uint16_t>(x + w);
  } else {
    cursor_col_ = static_cast<std::uint16_t>(cols_ - 1);
    pending_wrap_ = true;
  }
}

void Screen::execute(std::uint8_t byte) {
  switch (byte) {
    case 0x08:
      pending_wrap_ = false;
      if (cursor_col_ > 0) --cursor_col_;
      return;
    case 0x09:
      pending_wrap_ = false;
      cursor_col_ = static_cast<std::uint16_t>(std::min<int>(cols_ - 1, (cursor_col_ / 8) * 8 + 8));
      return;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      pending_wrap_ = false;
      line_feed();
      return;
    case 0x0D:
      pending_wrap_ = false;
      cursor_col_ = 0;
      return;
    default:
      pass(std::string(1, static_cast<char>(byte)));
  }
}

void Screen::esc_dispatch(std::string_view intermediates, std::uint8_t final) {
  if (!intermediates.empty()) {
    pass("\x1b");
    pass(intermediates);
    pass(std::string(1, static_cast<char>(final)));
    return;
  }
  switch (final) {
    case '7':
      saved_cursor_ = std::pair{cursor_row_, cursor_col_};
      return;
    case '8':
      if (saved_cursor_) {
        cursor_row_ = std::min<std::uint16_t>(saved_cursor_->first, static_cast<std::uint16_t>(rows_ - 1));
        cursor_col_ = std::min<std::uint16_t>(saved_cursor_->second, static_cast<std::uint16_t>(cols_ - 1));
        pending_wrap_ = false;
      }
      return;
    case 'D':
      pending_wrap_ = false;
      line_feed();
      return;
    case 'E':
      pending_wrap_ = false;
      cursor_col_ = 0;
      line_feed();
      return;
    case 'M':
      pending_wrap_ = false;
      if (cursor_row_ == scroll_top_)
        scroll_down(1);
      else if (cursor_row_ > 0)
        --cursor_row_;
      return;
    case '\\':
      return;
    case 'c':
      blank_state();
      return;
    default: {
      const char seq[] = {'\x1b', static_cast<char>(final)};
      pass(std::string_view(seq, 2));
    }
  }
}

void Screen::osc_dispatch(const std::vector<std::string>& params, bool bell_terminated) {
  if (!params.empty() && (params[0] == "0" || params[0] == "2")) {
    // The title: the other parameters as UTF-8, faults replaced, joined with ';'.
    std::string t;
    for (std::size_t i = 1; i < params.size(); ++i) {
      if (i > 1) t += ';';
      t += proto::text::to_valid_utf8(params[i]);
    }
    title_ = std::move(t);
    return;
  }
  if (!params.empty() && params[0] == "8") return;
  if (!passthrough_) return;
  std::string out = "\x1b]";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ';';
    out += params[i];
  }
  out += bell_terminated ? "\x07" : "\x1b\\";
  pass(out);
}

void Screen::set_private_mode(std::uint16_t mode, bool enable) {
  switch (mode) {
    case 25: cursor_visible_ = enable; return;
    case 47:
    case 1047: set_alternate(enable, false); return;
    case 1049: set_alternate(enable, true); return;
    default: return;
  }
}

void Screen::set_alternate(bool enable, bool save) {
  if (enable && !alternate_active_) {
    if (save) saved_cursor_ = std::pair{cursor_row_, cursor_col_};
    alternate_ = blank_grid(rows_, cols_);
    alternate_active_ = true;
    pending_wrap_ = false;
    cursor_row_ = cursor_col_ = 0;
  } else if (!enable && alternate_active_) {
    alternate_active_ = false;
    if (save) {
      if (auto saved = std::exchange(saved_cursor_, std::nullopt)) {
        cursor_row_ = saved->first;
        cursor_col_ = saved->second;
      }
    }
    pending_wrap_ = false;
    cursor_row_ = std::min<std::uint16_t>(cursor_row_, static_cast<std::uint16_t>(rows_ - 1));
    cursor_col_ = std::min<std::uint16_t>(cursor_col_, static_cast<std::uint16_t>(cols_ - 1));
  } else if (enable && save) {
    alternate_ = blank_grid(rows_, cols_);
  }
}

void Screen::passthrough_csi(const vt::Params& params, std::string_view intermediates, char32_t final) {
  if (!passthrough_) return;
  std::string out = "\x1b[";
  for (char c : intermediates)
    if (c >= 0x3C && c <= 0x3F) out += c;
  for (std::size_t g = 0; g < params.size(); ++g) {
    if (g) out += ';';
    for (std::size_t s = 0; s < params[g].size(); ++s) {
      if (s) out += ':';
      out += std::to_string(params[g][s]);
    }
  }
  for (char c : intermediates)
    if (c >= 0x20 && c <= 0x2F) out += c;
  proto::text::append_utf8(out, final);
  pass(out);
}

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  rows = std::max<std::uint16_t>(rows, 1);
  cols = std::max<std::uint16_t>(cols, 1);
  auto rebuild = [&](const Grid& old) {
    Grid g = blank_grid(rows, cols);
    const std::size_t keep_rows = std::min<std::size_t>(old.size(), rows);
    for (std::size_t r = 0; r < keep_rows; ++r) {
      const std::size_t keep = std::min<std::size_t>(old[r].size(), cols);
      std::copy_n(old[r].begin(), keep, g[r].begin());
      if (keep > 0 && g[r][keep - 1].width == CellWidth::WideLead) dissolve(g[r][keep - 1]);
    }
    return g;
  };
  primary_ = rebuild(primary_);
  alternate_ = rebuild(alternate_);
  rows_ = rows;
  cols_ = cols;
  scroll_top_ = 0;
  scroll_bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  pending_wrap_ = false;
  cursor_row_ = std::min<std::uint16_t>(cursor_row_, static_cast<std::uint16_t>(rows_ - 1));
  cursor_col_ = std::min<std::uint16_t>(cursor_col_, static_cast<std::uint16_t>(cols_ - 1));
}

// ---- CSI controls ----

void Screen::csi_dispatch(const vt::Params& params, std::string_view intermediates, char32_t final) {
  const std::uint16_t p1 = group_first(params, 0), p2 = group_first(params, 1);
  const std::uint16_t count = p1 ? p1 : 1;
  auto position = [](std::uint16_t p, std::uint16_t limit) -> std::uint16_t {
    return p == 0 ? 0 : static_cast<std::uint16_t>(std::min(limit, p) - 1);
  };
  const bool private_q = !intermediates.empty() && intermediates[0] == '?';
  const std::uint16_t last_row = static_cast<std::uint16_t>(rows_ - 1), last_col = static_cast<std::uint16_t>(cols_ - 1);
  auto moved = [&] { pending_wrap_ = false; };
  auto& row = cursor_row_;
  auto& col = cursor_col_;

  switch (final) {
    case 0x40: {  // ICH
      const std::uint16_t n = std::min<std::uint16_t>(count, static_cast<std::uint16_t>(cols_ - col));
      auto& line = grid()[row];
      if (line[col].width == CellWidth::WideTail) split_wide_at(row, col);
      if (line[cols_ - n].width == CellWidth::WideTail) split_wide_at(row, static_cast<std::uint16_t>(cols_ - n));
      for (int j = cols_ - 1; j >= col; --j)
        line[j] = j < col + n ? erase_blank() : line[j - n];
      return;
    }
    case 'A': row = static_cast<std::uint16_t>(std::max(0, row - count)); return moved();
    case 'B':
    case 'e': row = static_cast<std::uint16_t>(std::min<int>(last_row, row + count)); return moved();
    case 'C':
    case 'a': col = static_cast<std::uint16_t>(std::min<int>(last_col, col + count)); return moved();
    case 'D': col = static_cast<std::uint16_t>(std::max(0, col - count)); return moved();
    case 'E':
      row = static_cast<std::uint16_t>(std::min<int>(last_row, row + count));
      col = 0;
      return moved();
    case 'F':
      row = static_cast<std::uint16_t>(std::max(0, row - count));
      col = 0;
      return moved();
    case 'G':
    case 0x60: col = position(p1, cols_); return moved();
    case 'H':
    case 'f':
      row = position(p1, rows_);
      col = position(p2, cols_);
      return moved();
    case 'J':
      if (p1 == 0) {
        split_wide_edges(row, col, cols_);
        erase_cells(row, col, cols_);
        for (std::uint16_t r = row + 1; r < rows_; ++r) erase_cells(r, 0, cols_);
      } else if (p1 == 1) {
        const std::uint16_t e = static_cast<std::uint16_t>(std::min(col, last_col) + 1);
        split_wide_edges(row, 0, e);
        for (std::uint16_t r = 0; r < row; ++r) erase_cells(r, 0, cols_);
        erase_cells(row, 0, e);
      } else {
        for (std::uint16_t r = 0; r < rows_; ++r) erase_cells(r, 0, cols_);
      }
      return;
    case 'K': {
      std::uint16_t start = 0, end = cols_;
      if (p1 == 0)
        start = col;
      else if (p1 == 1)
        end = static_cast<std::uint16_t>(std::min(col, last_col) + 1);
      split_wide_edges(row, start, end);
      erase_cells(row, start, end);
      return;
    }
    case 'L':
    case 'M': {
      if (row < scroll_top_ || row > scroll_bottom_) return;
      const std::uint16_t n = std::min<std::uint16_t>(count, static_cast<std::uint16_t>(scroll_bottom_ - row + 1));
      auto& g = grid();
      auto first = g.begin() + row, last = g.begin() + scroll_bottom_ + 1;
      if (final == 'L') {
        std::rotate(first, last - n, last);
        for (auto it = first; it != first + n; ++it) *it = Row(cols_, erase_blank());
      } else {
        std::rotate(first, first + n, last);
        for (auto it = last - n; it != last; ++it) *it = Row(cols_, erase_blank());
      }
      return;
    }
    case 'P': {
      const std::uint16_t n = std::min<std::uint16_t>(count, static_cast<std::uint16_t>(cols_ - col));
      split_wide_edges(row, col, static_cast<std::uint16_t>(col + n));
      auto& line = grid()[row];
      for (std::uint16_t j = col; j < cols_; ++j) line[j] = j + n < cols_ ? line[j + n] : erase_blank();
      return;
    }
    case 'S': return scroll_up(count);
    case 'T': return scroll_down(count);
    case 'X': {
      const std::uint16_t end = static_cast<std::uint16_t>(std::min<int>(cols_, col + count));
      split_wide_edges(row, col, end);
      erase_cells(row, col, end);
      return;
    }
    case 'd': row = position(p1, rows_); return moved();
    case 'h':
    case 'l':
      if (private_q && (p1 == 25 || p1 == 47 || p1 == 1047 || p1 == 1049))
        return set_private_mode(p1, final == 'h');
      return passthrough_csi(params, intermediates, final);
    case 'm': return set_pen(params);
    case 'n': return;
    case 'r': {
      if (private_q) return passthrough_csi(params, intermediates, final);
      const int top = p1 ? p1 - 1 : 0;
      const int bottom = p2 ? p2 - 1 : rows_ - 1;
      if (top < bottom && bottom < rows_) {
        scroll_top_ = static_cast<std::uint16_t>(top);
        scroll_bottom_ = static_cast<std::uint16_t>(bottom);
        row = scroll_top_;
        col = 0;
        pending_wrap_ = false;
      }
      return;
    }
    default: return passthrough_csi(params, intermediates, final);
  }
}

void Screen::set_pen(const vt::Params& params) {
  auto& pen = pen_;
  // An extended colour at group i (38 or 48); i moves past what the colour used.
  auto extended = [&](std::size_t& i) -> std::optional<Color> {
    const auto& g = params[i];
    if (g.size() >= 2) {
      if (g[1] == 2 && g.size() >= 5)
        return Rgb{static_cast<std::uint8_t>(g[g.size() - 3]), static_cast<std::uint8_t>(g[g.size() - 2]),
                   static_cast<std::uint8_t>(g[g.size() - 1])};
      if (g[1] == 5 && g.size() >= 3) return Indexed{static_cast<std::uint8_t>(g[2])};
      return std::nullopt;
    }
    if (i + 1 >= params.size() || params[i + 1].empty()) return std::nullopt;
    const std::uint16_t mode = params[i + 1][0];
    if (mode == 5) {
      std::optional<Color> c;
      if (i + 2 < params.size()) c = Indexed{static_cast<std::uint8_t>(group_first(params, i + 2))};
      i += 2;
      return c;
    }
    if (mode == 2) {
      std::optional<Color> c;
      if (i + 4 < params.size())
        c = Rgb{static_cast<std::uint8_t>(group_first(params, i + 2)), static_cast<std::uint8_t>(group_first(params, i + 3)),
                static_cast<std::uint8_t>(group_first(params, i + 4))};
      i += 4;
      return c;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::uint16_t code = group_first(params, i);
    switch (code) {
      case 0: pen = {}; break;
      case 1: pen.bold = true; break;
      case 2: pen.dim = true; break;
      case 3: pen.italic = true; break;
      case 4: pen.underline = true; break;
      case 5: pen.blink = true; break;
      case 7: pen.inverse = true; break;
      case 8: pen.hidden = true; break;
      case 9: pen.strikethrough = true; break;
      case 22: pen.bold = pen.dim = false; break;
      case 23: pen.italic = false; break;
      case 24: pen.underline = false; break;
      case 25: pen.blink = false; break;
      case 27: pen.inverse = false; break;
      case 28: pen.hidden = false; break;
      case 29: pen.strikethrough = false; break;
      case 38:
        if (auto c = extended(i)) pen.fg = *c;
        break;
      case 39: pen.fg = DefaultColor{}; break;
      case 48:
        if (auto c = extended(i)) pen.bg = *c;
        break;
      case 49: pen.bg = DefaultColor{}; break;
      default:
        if (code >= 30 && code <= 37) pen.fg = Indexed{static_cast<std::uint8_t>(code - 30)};
        else if (code >= 40 && code <= 47) pen.bg = Indexed{static_cast<std::uint8_t>(code - 40)};
        else if (code >= 90 && code <= 97) pen.fg = Indexed{static_cast<std::uint8_t>(code - 82)};
        else if (code >= 100 && code <= 107) pen.bg = Indexed{static_cast<std::uint8_t>(code - 92)};
        break;
    }
  }
}

// ---- repaint ----

namespace {

void push_color_params(std::vector<std::string>& items, const Color& c, int base, int bright, int extended) {
  if (const auto* ix = std::get_if<Indexed>(&c)) {
    if (ix->n < 8)
      items.push_back(std::to_string(base + ix->n));
    else if (ix->n < 16)
      items.push_back(std::to_string(bright + ix->n - 8));
    else
      items.insert(items.end(), {std::to_string(extended), "5", std::to_string(ix->n)});
  } else if (const auto* rgb = std::get_if<Rgb>(&c)) {
    items.insert(items.end(),
                 {std::to_string(extended), "2", std::to_string(rgb->r), std::to_string(rgb->g), std::to_string(rgb->b)});
  }
}

}  // namespace

std::string sgr_string(const CellAttrs& a) {
  std::vector<std::string> items{"0"};
  const std::pair<bool, const char*> flags[] = {{a.bold, "1"},    {a.dim, "2"},     {a.italic, "3"},
                                                {a.underline, "4"}, {a.blink, "5"}, {a.inverse, "7"},
                                                {a.hidden, "8"},  {a.strikethrough, "9"}};
  for (const auto& [on, code] : flags)
    if (on) items.emplace_back(code);
  push_color_params(items, a.fg, 30, 90, 38);
  push_color_params(items, a.bg, 40, 100, 48);
  std::string out = "\x1b[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ';';
    out += items[i];
  }
  return out + "m";
}

std::string Screen::render_repaint() const {
  std::string out = alternate_active_ ? "\x1b[?1049h" : "\x1b[?1049l";
  if (title_) out += "\x1b]2;" + *title_ + "\x07";
  out += "\x1b[0m\x1b[2J\x1b[H";
  CellAttrs current;
  const Grid& g = active();
  for (std::size_t r = 0; r < g.size(); ++r) {
    const Row& line = g[r];
    auto last = std::find_if(line.rbegin(), line.rend(), [](const Cell& c) { return !c.is_default_blank(); });
    if (last == line.rend()) continue;
    const std::size_t end = static_cast<std::size_t>(line.rend() - last);
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (std::size_t c = 0; c < end; ++c) {
      const Cell& cell = line[c];
      if (cell.width == CellWidth::WideTail) continue;
      if (!(cell.attrs == current)) {
        out += sgr_string(cell.attrs);
        current = cell.attrs;
      }
      proto::text::append_utf8(out, cell.ch);
      for (char32_t z : cell.zero_width) proto::text::append_utf8(out, z);
    }
  }
  out += sgr_string(pen_);
  if (scroll_top_ == 0 && scroll_bottom_ == rows_ - 1)
    out += "\x1b[r";
  else
    out += "\x1b[" + std::to_string(scroll_top_ + 1) + ";" + std::to_string(scroll_bottom_ + 1) + "r";
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  out += "\x1b[" + std::to_string(cursor_row_ + 1) + ";" + std::to_string(cursor_col_ + 1) + "H";
  return out;
}

}  // namespace qel::term::screen

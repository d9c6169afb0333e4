/*
 * Keeps a terminal's visible screen from the bytes a program prints, and can write that screen out
 * again as escape sequences. feed and feed_collect hand bytes to parser_, which is given this
 * object and drives print, execute and the dispatch methods; these change the active grid, the
 * cursor, the pen and the modes. Controls that are not modelled go to passthrough_, which exists
 * only during feed_collect. Rows are allocated on first need, and an empty row stands for default
 * blanks. Code that writes cells must first split any wide character cut by the edge of its span,
 * so that no half is left behind.
 */
#include "term/screen/screen.hpp"

#include <algorithm>

#include "proto/text.hpp"
#include "term/screen/char_width.hpp"

namespace qel::term::screen {

namespace packed {

namespace {

// A colour takes the low 25 bits of its word. The marker bits tell palette entry 0 and black apart
// from the default colour, which is 0. The seven flags start at bit 25 and end at bit 31, so the
// fg word is full; strikethrough, the width and the cluster mark therefore live in bg.
constexpr std::uint32_t kIndexedBit = 1u << 8, kRgbBit = 1u << 24;
constexpr int kFlagShift = 25, kWidthShift = 26;
constexpr std::uint32_t kWidthMask = 3u << kWidthShift;

// Palette colour 196 becomes 0x1C4 (bit 8 plus 0xC4), and the RGB colour 255, 128, 0 becomes
// 0x1FF8000.
std::uint32_t color_bits(const Color& c) {
  if (const auto* ix = std::get_if<Indexed>(&c)) return kIndexedBit | ix->n;
  if (const auto* rgb = std::get_if<Rgb>(&c))
    return kRgbBit | std::uint32_t{rgb->r} << 16 | std::uint32_t{rgb->g} << 8 | rgb->b;
  return 0;
}

Color color_of(std::uint32_t v) {
  v &= kColorMask;
  // The RGB marker has to be tested first: bit 8 of an RGB value is the lowest bit of green, so
  // any odd green would otherwise read as a palette entry.
  if (v & kRgbBit)
    return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  if (v & kIndexedBit) return Indexed{static_cast<std::uint8_t>(v)};
  return DefaultColor{};
}

}  // namespace

PackedCell pack(char32_t ch, const CellAttrs& a, CellWidth width) {
  // The order here fixes which bit each flag gets, bold at bit 25 up to hidden at bit 31. attrs()
  // lists the same order and must change together with this one.
  const bool flags[] = {a.bold, a.dim, a.italic, a.underline, a.blink, a.inverse, a.hidden};
  std::uint32_t fg = color_bits(a.fg);
  for (int i = 0; i < 7; ++i)
    if (flags[i]) fg |= 1u << (kFlagShift + i);
  std::uint32_t bg = color_bits(a.bg) | (a.strikethrough ? kStrikeBit : 0) |
                     static_cast<std::uint32_t>(width) << kWidthShift;
  return PackedCell{static_cast<std::uint32_t>(ch), fg, bg};
}

CellAttrs attrs(const PackedCell& c) {
  CellAttrs a;
  bool* flags[] = {&a.bold, &a.dim, &a.italic, &a.underline, &a.blink, &a.inverse, &a.hidden};
  for (int i = 0; i < 7; ++i) *flags[i] = (c.fg >> (kFlagShift + i)) & 1;
  a.strikethrough = (c.bg & kStrikeBit) != 0;
  a.fg = color_of(c.fg);
  a.bg = color_of(c.bg);
  return a;
}

// The width takes two bits of bg, so the numeric values of CellWidth have to stay within 0 to 3.
CellWidth width(const PackedCell& c) { return static_cast<CellWidth>((c.bg & kWidthMask) >> kWidthShift); }

}  // namespace packed

namespace {

// Pool entries kept before the first sweep of the unused ones.
constexpr std::size_t kMinClusterLimit = 64;

// A cell that was half of a wide character: a blank keeping its attributes.
void dissolve(PackedCell& c) {
  c.ch = U' ';
  // The mask drops the width bits, which makes the cell narrow, and the cluster mark, without
  // which the blank in ch would be taken for a pool index. A pool entry the cell had is left for
  // the next sweep.
  c.bg &= packed::kColorMask | packed::kStrikeBit;
}

// The first sub-parameter of group i, 0 when there is none.
std::uint16_t group_first(const vt::Params& p, std::size_t i) {
  // A missing parameter and an explicit 0 look the same to callers, which then apply their own
  // default.
  return i < p.size() && !p[i].empty() ? p[i][0] : 0;
}

}  // namespace

// Both sizes are raised to at least 1 because the code computes rows_ - 1 and cols_ - 1
// throughout; with 0 these would wrap to 65535 when narrowed.
Screen::Screen(std::uint16_t rows, std::uint16_t cols)
    : rows_(std::max<std::uint16_t>(rows, 1)), cols_(std::max<std::uint16_t>(cols, 1)) {
  blank_state();
}

// Shared by the constructor and the full reset (ESC c). The size stays, and so do parser_ and
// passthrough_: a reset arrives in the middle of parser_.advance, and the bytes after it still go
// through both.
void Screen::blank_state() {
  // Grid(rows_) makes rows without cells, so a new screen costs no cell storage until something is
  // drawn.
  primary_ = Grid(rows_);
  alternate_ = Grid();
  clusters_ = {};
  cluster_limit_ = kMinClusterLimit;
  alternate_active_ = false;
  cursor_row_ = cursor_col_ = 0;
  pending_wrap_ = false;
  saved_cursor_.reset();
  scroll_top_ = 0;
  scroll_bottom_ = static_cast<std::uint16_t>(rows_ - 1);
  pen_ = {};
  cursor_visible_ = true;
  title_.reset();
  graphics_ = {false, false};
  shifted_ = false;
}

void Screen::feed(std::string_view bytes) { parser_.advance(*this, bytes); }

// Draws like feed, and returns the controls the screen does not model, in the order they came, for
// a caller that forwards them. passthrough_ is emptied again at the end, so a later feed collects
// nothing.
std::string Screen::feed_collect(std::string_view bytes) {
  passthrough_.emplace();
  parser_.advance(*this, bytes);
  std::string out = std::move(*passthrough_);
  passthrough_.reset();
  return out;
}

// Erased and scrolled-in cells take the pen's background but none of its other attributes. With a
// default background the result is expected to equal kDefaultBlank, which is what lets rows be
// released.
PackedCell Screen::erase_blank() const {
  CellAttrs a;
  a.bg = pen_.bg;
  return packed::pack(U' ', a, CellWidth::Narrow);
}

// Reads without allocating: for an empty row the reference is to the shared default blank, not to
// a cell of the grid. Code that means to write has to go through line() instead.
const PackedCell& Screen::get(std::uint16_t row, std::uint16_t col) const {
  const Row& r = active()[row];
  return r.empty() ? packed::kDefaultBlank : r[col];
}

// Gives an empty row its cols_ cells before it is written. Indexing a row of grid() directly is
// valid only once it is known not to be empty.
Row& Screen::line(std::uint16_t row) {
  Row& r = grid()[row];
  if (r.empty()) r.assign(cols_, packed::kDefaultBlank);
  return r;
}

void Screen::fill_row(Row& r, const PackedCell& blank) const {
  // Swapping with a temporary frees the row's memory, where clear() would keep the capacity.
  if (blank == packed::kDefaultBlank)
    Row().swap(r);
  else
    r.assign(cols_, blank);
}

// Each pool entry belongs to one cell: the screen moves cells (scrolls, inserts,
// deletes, resizes) but never copies one, so a mark can be added in place.
void Screen::add_zero_width(PackedCell& c, char32_t z) {
  // In a cluster cell, ch is an index into clusters_ and no longer a character. Each further mark
  // is appended to that entry.
  if (packed::is_cluster(c)) {
    clusters_[c.ch].push_back(z);
    return;
  }
  // The sweep has to come before the push, since it renumbers entries and the index stored below
  // must be the final one. The cell itself is not yet a cluster, so the sweep leaves it alone.
  if (clusters_.size() >= cluster_limit_) compact_clusters();
  clusters_.push_back(std::u32string{static_cast<char32_t>(c.ch), z});
  c.ch = static_cast<std::uint32_t>(clusters_.size() - 1);
  c.bg |= packed::kClusterBit;
}

// Rebuilds the pool from the entries that cells still refer to and rewrites the index in those
// cells. Entries are orphaned when their cell is overwritten, erased or dissolved, as nothing else
// removes them one by one. Cells are changed in place, so references to them stay valid.
void Screen::compact_clusters() {
  constexpr std::uint32_t kUnset = ~std::uint32_t{0};
  std::vector<std::uint32_t> moved(clusters_.size(), kUnset);
  std::vector<std::u32string> kept;
  // Both grids have to be walked: while the alternate screen is active, cells of the primary one
  // still point into the same pool.
  for (Grid* g : {&primary_, &alternate_})
    for (Row& r : *g)
      for (PackedCell& c : r) {
        if (!packed::is_cluster(c)) continue;
        if (moved[c.ch] == kUnset) {
          moved[c.ch] = static_cast<std::uint32_t>(kept.size());
          kept.push_back(std::move(clusters_[c.ch]));
        }
        c.ch = moved[c.ch];
      }
  clusters_ = std::move(kept);
  // Doubling spreads the cost of sweeps over many additions: with 100 live entries the next sweep
  // comes at 200, with 10 it comes at 64.
  cluster_limit_ = std::max(kMinClusterLimit, 2 * clusters_.size());
}

Cell Screen::cell(std::uint16_t row, std::uint16_t col) const {
  const PackedCell& p = get(row, col);
  Cell c;
  c.attrs = packed::attrs(p);
  c.width = packed::width(p);
  if (packed::is_cluster(p)) {
    const auto& e = cluster(p);
    // The first character of a pool entry is the base character; the ones after it are the
    // zero-width marks in the order they arrived.
    c.ch = e[0];
    c.zero_width.assign(e.begin() + 1, e.end());
  } else {
    c.ch = static_cast<char32_t>(p.ch);
  }
  return c;
}

std::size_t Screen::stored_cells() const {
  std::size_t n = 0;
  for (const Grid* g : {&primary_, &alternate_})
    for (const Row& r : *g) n += r.size();
  return n;
}

// Scrolls only when the cursor is on the bottom row of the scroll region. Below the region it
// moves down until the last row of the screen and then stays, with no scrolling. The column is
// left to the caller.
void Screen::line_feed() {
  if (cursor_row_ == scroll_bottom_)
    scroll_up(1);
  else if (cursor_row_ + 1 < rows_)
    ++cursor_row_;
}

// Rotates whole rows within the scroll region, so no cells are copied. With region rows 2 to 10
// and n = 3, rows 5 to 10 move to 2 to 7; the three old top rows land at 8 to 10 and are blanked
// there.
void Screen::scroll_up(std::size_t n) {
  auto& g = grid();
  const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
  // A count above the region's height would put the rotation point past its end; at exactly the
  // height every row is simply blanked.
  n = std::min(n, height);
  if (n == 0) return;
  auto first = g.begin() + scroll_top_, last = g.begin() + scroll_bottom_ + 1;
  std::rotate(first, first + static_cast<std::ptrdiff_t>(n), last);
  const PackedCell blank = erase_blank();
  for (auto it = last - static_cast<std::ptrdiff_t>(n); it != last; ++it) fill_row(*it, blank);
}

void Screen::scroll_down(std::size_t n) {
  auto& g = grid();
  const std::size_t height = scroll_bottom_ - scroll_top_ + 1;
  n = std::min(n, height);
  if (n == 0) return;
  auto first = g.begin() + scroll_top_, last = g.begin() + scroll_bottom_ + 1;
  // The mirror of scroll_up: the bottom n rows come round to the top of the region and are blanked
  // there.
  std::rotate(first, last - static_cast<std::ptrdiff_t>(n), last);
  const PackedCell blank = erase_blank();
  for (auto it = first; it != first + static_cast<std::ptrdiff_t>(n); ++it) fill_row(*it, blank);
}

// Turns both halves of a wide character into blanks, whichever half col points at. The neighbour
// is checked before it is touched, so an unpaired half does not damage the cell beside it.
void Screen::split_wide_at(std::uint16_t row, std::uint16_t col) {
  auto& line = grid()[row];
  if (line.empty()) return;
  auto& c = line[col];
  using packed::width;
  if (width(c) == CellWidth::WideLead) {
    dissolve(c);
    if (col + 1 < cols_ && width(line[col + 1]) == CellWidth::WideTail) dissolve(line[col + 1]);
  } else if (width(c) == CellWidth::WideTail) {
    dissolve(c);
    if (col > 0 && width(line[col - 1]) == CellWidth::WideLead) dissolve(line[col - 1]);
  }
}

// Prepares the span [start, end) for being overwritten. A tail at start has its lead just outside
// the span, and a tail at end has its lead as the last cell inside. For example, a narrow
// character printed at column 5 over the tail of one that begins at 4 turns column 4 into a blank.
void Screen::split_wide_edges(std::uint16_t row, std::uint16_t start, std::uint16_t end) {
  if (start >= end || row >= rows_) return;
  if (start < cols_ && packed::width(get(row, start)) == CellWidth::WideTail) split_wide_at(row, start);
  if (end < cols_ && packed::width(get(row, end)) == CellWidth::WideTail) split_wide_at(row, end);
}

// Blanks [from, to) and keeps storage low: a whole row goes through fill_row, and a default erase
// of an empty row does nothing. It does not look at wide characters, so callers erasing part of a
// row call split_wide_edges first.
void Screen::erase_cells(std::uint16_t row, std::uint16_t from, std::uint16_t to) {
  to = std::min(to, cols_);
  if (from >= to) return;
  const PackedCell blank = erase_blank();
  Row& r = grid()[row];
  const bool plain = blank == packed::kDefaultBlank;
  if (from == 0 && to == cols_) return fill_row(r, blank);
  if (r.empty() && plain) return;
  Row& l = line(row);
  std::fill(l.begin() + from, l.begin() + to, blank);
  if (plain) release_if_blank(l);
}

// A row edited back to default blanks holds nothing again.
void Screen::release_if_blank(Row& r) {
  if (std::all_of(r.begin(), r.end(), [](const PackedCell& c) { return c == packed::kDefaultBlank; })) Row().swap(r);
}

namespace {

// DEC special graphics, which programs such as ncurses select to draw lines and boxes.
constexpr char32_t kDecGraphics[] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

}  // namespace

void Screen::print(char32_t c) {
  // The table covers 0x5F to 0x7E, 32 entries. 'q' is 0x71, so it reads entry 18, the horizontal
  // line U+2500.
  if (graphics_[shifted_ ? 1 : 0] && c >= 0x5F && c <= 0x7E) c = kDecGraphics[c - 0x5F];
  int w = width::of(c);
  if (w == 0) {
    // A zero-width character joins the one printed before it. At column 0 with no wrap pending
    // there is none on this row, so it is dropped.
    if (cursor_col_ == 0 && !pending_wrap_) return;
    // Normally the previous character is one column left of the cursor. With a wrap pending the
    // cursor still stands on the last character printed, so that column itself is the target.
    std::uint16_t target = pending_wrap_ ? cursor_col_ : static_cast<std::uint16_t>(cursor_col_ - 1);
    target = std::min<std::uint16_t>(target, static_cast<std::uint16_t>(cols_ - 1));
    auto& l = line(cursor_row_);
    // Marks belong to the lead, the half that render_repaint writes out; one stored on a tail
    // would never be drawn.
    if (packed::width(l[target]) == CellWidth::WideTail && target > 0) --target;
    add_zero_width(l[target], c);
    return;
  }
  // One column can never hold both halves, so the character is stored as a narrow one.
  if (w == 2 && cols_ == 1) w = 1;
  if (pending_wrap_) {
    cursor_col_ = 0;
    line_feed();
    pending_wrap_ = false;
  }
  std::uint16_t x = cursor_col_;
  // A wide character is not split over two rows: on 80 columns at column 79 it moves to the next
  // row, and the last cell keeps what it had.
  if (w == 2 && x + 2 > cols_) {
    cursor_col_ = 0;
    line_feed();
    x = 0;
  }
  // This has to run before the cells are written, while the old width bits still show which wide
  // characters the span cuts.
  split_wide_edges(cursor_row_, x, static_cast<std::uint16_t>(std::min<int>(x + w, cols_)));
  auto& l = line(cursor_row_);
  l[x] = packed::pack(c, pen_, w == 2 ? CellWidth::WideLead : CellWidth::Narrow);
  if (w == 2) l[x + 1] = packed::pack(U' ', pen_, CellWidth::WideTail);
  if (x + w < cols_) {
    cursor_col_ = static_cast<std::uint16_t>(x + w);
  } else {
    cursor_col_ = static_cast<std::uint16_t>(cols_ - 1);
    // The wrap is put off until the next printed character, so filling the last column of the
    // bottom row does not scroll by itself. Until then the cursor stays on that column, and a
    // cursor movement cancels the wrap.
    pending_wrap_ = true;
  }
}

// As print for each byte, a row's worth at a time: every byte is one narrow cell of
// the same pen, so only the span's two edges can cut a wide character.
void Screen::print_ascii(std::string_view run) {
  // With line drawing selected, bytes can map to other characters, so each one goes through print.
  if (graphics_[shifted_ ? 1 : 0]) {
    for (char c : run) print(static_cast<unsigned char>(c));
    return;
  }
  const PackedCell proto = packed::pack(U' ', pen_, CellWidth::Narrow);
  std::size_t i = 0;
  while (i < run.size()) {
    if (pending_wrap_) {
      cursor_col_ = 0;
      line_feed();
      pending_wrap_ = false;
    }
    const std::uint16_t x = cursor_col_;
    // At least 1, since the cursor column stays below cols_, so the loop always advances. On 80
    // columns, with the cursor at 70 and 25 bytes to print, the first span is 10 and leaves a wrap
    // pending; the second is 15 and ends at column 15.
    const std::size_t span = std::min<std::size_t>(run.size() - i, static_cast<std::size_t>(cols_ - x));
    const auto end = static_cast<std::uint16_t>(x + span);
    split_wide_edges(cursor_row_, x, end);
    auto& l = line(cursor_row_);
    for (std::size_t k = 0; k < span; ++k) {
      PackedCell c = proto;
      c.ch = static_cast<unsigned char>(run[i + k]);
      l[x + k] = c;
    }
    i += span;
    if (end < cols_) {
      cursor_col_ = end;
    } else {
      cursor_col_ = static_cast<std::uint16_t>(cols_ - 1);
      pending_wrap_ = true;
    }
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
      // Tab stops are fixed at every eighth column: from column 10 the cursor goes to 16, and on
      // 80 columns from 75 to 79.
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
    case 0x0E: shifted_ = true; return;
    case 0x0F: shifted_ = false; return;
    default:
      pass(std::string(1, static_cast<char>(byte)));
  }
}

void Screen::esc_dispatch(std::string_view intermediates, std::uint8_t final) {
  if (intermediates == "(" || intermediates == ")") {
    // Only the line-drawing set is drawn differently; every other set reads as ASCII.
    graphics_[intermediates == "(" ? 0 : 1] = final == '0';
    return;
  }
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
        // The saved position may come from before a resize that made the screen smaller, so it is
        // limited to the present size. It stays saved and can be restored again.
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
      // The test is against the region's top row, so a cursor above the region moves up without
      // scrolling it.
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
    // Without its C1 controls: the repaint writes the title back inside an OSC string,
    // where one would end the string or start a control on the viewer's terminal.
    std::string kept;
    kept.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto lead = static_cast<unsigned char>(t[i]);
      const auto next = i + 1 < t.size() ? static_cast<unsigned char>(t[i + 1]) : 0u;
      // U+0080 to U+009F are encoded as C2 80 to C2 9F; C2 9C, for instance, is the string
      // terminator. The text is valid UTF-8 by now, so a C2 byte always starts a character and
      // both its bytes can be skipped together.
      if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
      kept += t[i];
    }
    title_ = std::move(kept);
    return;
  }
  // Hyperlinks are neither kept in cells nor forwarded.
  if (!params.empty() && params[0] == "8") return;
  if (!passthrough_) return;
  std::string out = "\x1b]";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ';';
    out += params[i];
  }
  // The sequence is forwarded with the same terminator the program used.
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

// Switches screens; save is true for mode 1049, which also keeps the cursor position. The
// alternate grid starts empty on each entry and is dropped on leaving, while the primary grid is
// not touched.
void Screen::set_alternate(bool enable, bool save) {
  if (enable && !alternate_active_) {
    if (save) saved_cursor_ = std::pair{cursor_row_, cursor_col_};
    alternate_ = Grid(rows_);
    alternate_active_ = true;
    pending_wrap_ = false;
    cursor_row_ = cursor_col_ = 0;
  } else if (!enable && alternate_active_) {
    alternate_active_ = false;
    alternate_ = Grid();
    if (save) {
      // Taking the position out with exchange means it is used only once. The limits below are
      // needed because the screen may have shrunk in the meantime.
      if (auto saved = std::exchange(saved_cursor_, std::nullopt)) {
        cursor_row_ = saved->first;
        cursor_col_ = saved->second;
      }
    }
    pending_wrap_ = false;
    cursor_row_ = std::min<std::uint16_t>(cursor_row_, static_cast<std::uint16_t>(rows_ - 1));
    cursor_col_ = std::min<std::uint16_t>(cursor_col_, static_cast<std::uint16_t>(cols_ - 1));
  } else if (enable && save) {
    alternate_ = Grid(rows_);
  }
}

// Rebuilds a control sequence from its parsed parts. Markers such as '?' go before the parameters
// and intermediates such as a space go after them, as in ESC [?2004h and ESC [2 q. Sub-parameters
// are joined again with ':', so 4:3 stays one group.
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

// Keeps the top left part of each grid: rows are cut or added at the bottom and columns at the
// right, with no rewrapping of long lines. The scroll region goes back to the full height, as the
// old bounds may no longer fit.
void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  rows = std::max<std::uint16_t>(rows, 1);
  cols = std::max<std::uint16_t>(cols, 1);
  auto rebuild = [&](Grid& old) {
    Grid g(rows);
    const std::size_t keep_rows = std::min<std::size_t>(old.size(), rows);
    for (std::size_t r = 0; r < keep_rows; ++r) {
      Row& from = old[r];
      if (from.empty()) continue;
      Row& to = g[r];
      if (from.size() == cols) {
        to = std::move(from);
      } else {
        to.assign(cols, packed::kDefaultBlank);
        std::copy_n(from.begin(), std::min<std::size_t>(from.size(), cols), to.begin());
      }
      // cols_ is still the old width here, so the members must be updated only after the grids are
      // rebuilt. A lead in the last kept column has lost its tail to the cut and becomes a blank.
      const std::size_t keep = std::min<std::size_t>(cols_, cols);
      if (packed::width(to[keep - 1]) == CellWidth::WideLead) dissolve(to[keep - 1]);
    }
    return g;
  };
  primary_ = rebuild(primary_);
  // Only the active alternate grid holds anything.
  if (alternate_active_) alternate_ = rebuild(alternate_);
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
  // Counts that are absent or 0 mean 1.
  const std::uint16_t count = p1 ? p1 : 1;
  // Turns a 1-based position into a 0-based one within the screen: on 24 rows, 0 and 1 both give
  // 0, and 100 gives 23.
  auto position = [](std::uint16_t p, std::uint16_t limit) -> std::uint16_t {
    return p == 0 ? 0 : static_cast<std::uint16_t>(std::min(limit, p) - 1);
  };
  const bool private_q = !intermediates.empty() && intermediates[0] == '?';
  // CSI < / = / > and CSI ? m are other controls (key modifier settings and queries)
  // that share a final with the ones modelled here.
  if (!intermediates.empty() && (intermediates[0] == '<' || intermediates[0] == '=' || intermediates[0] == '>'))
    return passthrough_csi(params, intermediates, final);
  if (private_q && final == 'm') return passthrough_csi(params, intermediates, final);
  const std::uint16_t last_row = static_cast<std::uint16_t>(rows_ - 1), last_col = static_cast<std::uint16_t>(cols_ - 1);
  auto moved = [&] { pending_wrap_ = false; };
  auto& row = cursor_row_;
  auto& col = cursor_col_;
  // With a wrap pending the cursor stands past the last column, as on the terminals
  // programs are written for: an erase from the cursor leaves that column alone.
  const std::uint16_t from_cursor = pending_wrap_ ? cols_ : col;

  switch (final) {
    case 0x40: {  // ICH
      const std::uint16_t n = std::min<std::uint16_t>(count, static_cast<std::uint16_t>(cols_ - col));
      const PackedCell blank = erase_blank();
      if (grid()[row].empty() && blank == packed::kDefaultBlank) return;
      auto& l = line(row);
      if (packed::width(l[col]) == CellWidth::WideTail) split_wide_at(row, col);
      // The cell at cols_ - n is the first one pushed off the right edge. If it is a tail, its
      // lead would end up alone in the last column.
      if (packed::width(l[cols_ - n]) == CellWidth::WideTail) split_wide_at(row, static_cast<std::uint16_t>(cols_ - n));
      // Runs from right to left, so each cell is read before it is overwritten. j is signed
      // because it reaches -1 when col is 0.
      for (int j = cols_ - 1; j >= col; --j) l[j] = j < col + n ? blank : l[j - n];
      return;
    }
    case 'A': row = static_cast<std::uint16_t>(std::max(0, row - count)); return moved();
    case 'B':
    // The sum is computed as int and limited before it is narrowed, so a count of 65535 ends at
    // the last row and does not wrap.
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
        split_wide_edges(row, from_cursor, cols_);
        erase_cells(row, from_cursor, cols_);
        for (std::uint16_t r = row + 1; r < rows_; ++r) erase_cells(r, 0, cols_);
      } else if (p1 == 1) {
        // An erase up to the cursor includes the cursor's own cell, hence the + 1.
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
        start = from_cursor;
      else if (p1 == 1)
        end = static_cast<std::uint16_t>(std::min(col, last_col) + 1);
      split_wide_edges(row, start, end);
      erase_cells(row, start, end);
      return;
    }
    case 'L':
    case 'M': {
      // Lines are inserted and deleted only when the cursor is inside the scroll region, and rows
      // outside it never move. With the region ending at row 23 and the cursor on row 5, deleting
      // 2 moves rows 7 to 23 up to 5 to 21 and blanks 22 and 23.
      if (row < scroll_top_ || row > scroll_bottom_) return;
      const std::uint16_t n = std::min<std::uint16_t>(count, static_cast<std::uint16_t>(scroll_bottom_ - row + 1));
      auto& g = grid();
      auto first = g.begin() + row, last = g.begin() + scroll_bottom_ + 1;
      const PackedCell blank = erase_blank();
      if (final == 'L') {
        std::rotate(first, last - n, last);
        for (auto it = first; it != first + n; ++it) fill_row(*it, blank);
      } else {
        std::rotate(first, first + n, last);
        for (auto it = last - n; it != last; ++it) fill_row(*it, blank);
      }
      return;
    }
    case 'P': {
      const std::uint16_t n = std::min<std::uint16_t>(count, static_cast<std::uint16_t>(cols_ - col));
      split_wide_edges(row, col, static_cast<std::uint16_t>(col + n));
      const PackedCell blank = erase_blank();
      if (grid()[row].empty() && blank == packed::kDefaultBlank) return;
      auto& l = line(row);
      // Runs from left to right, as each cell is filled from one further right; the last n cells
      // become blanks.
      for (std::uint16_t j = col; j < cols_; ++j) l[j] = j + n < cols_ ? l[j + n] : blank;
      if (blank == packed::kDefaultBlank) release_if_blank(l);
      return;
    }
    case 'S': return scroll_up(count);
    case 'T': return scroll_down(count);
    case 'X': {
      const std::uint16_t end = static_cast<std::uint16_t>(std::min<int>(cols_, from_cursor + count));
      split_wide_edges(row, from_cursor, end);
      erase_cells(row, from_cursor, end);
      return;
    }
    case 'd': row = position(p1, rows_); return moved();
    case 'h':
    case 'l':
      // These modes are kept as screen state, and render_repaint writes them out. Other modes are
      // passed on.
      if (private_q && (p1 == 25 || p1 == 47 || p1 == 1047 || p1 == 1049))
        return set_private_mode(p1, final == 'h');
      return passthrough_csi(params, intermediates, final);
    case 'm': return set_pen(params);
    // Nothing is drawn or forwarded for status requests. The cursor request ESC [6n is cut out and
    // answered earlier, by the output reader.
    case 'n': return;
    case 'r': {
      if (private_q) return passthrough_csi(params, intermediates, final);
      const int top = p1 ? p1 - 1 : 0;
      const int bottom = p2 ? p2 - 1 : rows_ - 1;
      // A region needs at least two rows and must fit the screen; otherwise the whole request is
      // ignored. On 24 rows, 5;20 gives rows 4 to 19.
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
    // The colon form, where the whole colour is one group. Taking the last three values for RGB
    // accepts it with and without the colour space field: 38:2:10:20:30 and 38:2::10:20:30 give
    // the same colour.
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
      // Moves i to the colour's last parameter, and the caller's loop steps past it. In 38;5;1;4
      // the 5 and the 1 are used up here and only the 4 is read as a code, for underline. A colour
      // cut short skips as far, so its remains are not read as codes either.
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
        // 30 to 37 give palette entries 0 to 7 and 90 to 97 give 8 to 15, so 94 is entry 12. The
        // background codes work the same way, 10 higher.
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

// The reverse of what set_pen reads: entry 3 is written as 33, entry 12 as 94 and entry 196 as
// 38;5;196 for a foreground. The default colour adds nothing, because sgr_string begins with a
// reset.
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

// The leading 0 makes the result complete in itself, whatever the terminal's attributes were
// before. Bold with palette colour 1 gives ESC [0;1;31m.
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

// Builds the output that brings another terminal to this state. The order matters: the screen is
// chosen and cleared first, and the cells are drawn before the character sets are selected, or
// their text would be translated a second time. The cursor position comes last, since drawing and
// setting the scroll region both move the cursor.
std::string Screen::render_repaint() const {
  std::string out = alternate_active_ ? "\x1b[?1049h" : "\x1b[?1049l";
  if (title_) out += "\x1b]2;" + *title_ + "\x07";
  out += "\x1b[0m\x1b[2J\x1b[H";
  // Matches the reset just written. From here on, attributes are sent only where they change, also
  // across rows.
  auto current = packed::attr_bits(packed::kDefaultBlank);
  const Grid& g = active();
  for (std::size_t r = 0; r < g.size(); ++r) {
    const Row& line = g[r];
    // Trailing default blanks need no output after the clear. A blank with a coloured background
    // differs from the default one and is drawn.
    auto last =
        std::find_if(line.rbegin(), line.rend(), [](const PackedCell& c) { return c != packed::kDefaultBlank; });
    if (last == line.rend()) continue;
    const std::size_t end = static_cast<std::size_t>(line.rend() - last);
    out += "\x1b[" + std::to_string(r + 1) + ";1H";
    for (std::size_t c = 0; c < end; ++c) {
      const PackedCell& cell = line[c];
      // Writing the lead already covers both columns on the terminal, so output for the tail would
      // shift the rest of the row.
      if (packed::width(cell) == CellWidth::WideTail) continue;
      if (packed::attr_bits(cell) != current) {
        out += sgr_string(packed::attrs(cell));
        current = packed::attr_bits(cell);
      }
      if (packed::is_cluster(cell))
        for (char32_t z : cluster(cell)) proto::text::append_utf8(out, z);
      else
        proto::text::append_utf8(out, static_cast<char32_t>(cell.ch));
    }
  }
  // Whatever the last drawn cell used, the program's next text must start with the pen as it
  // stands now.
  out += sgr_string(pen_);
  if (scroll_top_ == 0 && scroll_bottom_ == rows_ - 1)
    out += "\x1b[r";
  else
    out += "\x1b[" + std::to_string(scroll_top_ + 1) + ";" + std::to_string(scroll_bottom_ + 1) + "r";
  out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
  // The cells above hold what was drawn; the sets are chosen again for what comes next.
  if (graphics_[0]) out += "\x1b(0";
  if (graphics_[1]) out += "\x1b)0";
  if (shifted_) out += "\x0e";
  out += "\x1b[" + std::to_string(cursor_row_ + 1) + ";" + std::to_string(cursor_col_ + 1) + "H";
  return out;
}

}  // namespace qel::term::screen

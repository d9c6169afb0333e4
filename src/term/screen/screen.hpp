// The headless screen of one hosted session: an in-memory model of what its terminal
// shows, fed the session's output, drawing nothing. The visible screen only (no
// scrollback, tab stops every 8 columns, wrapping always on, of the character sets only
// DEC line drawing in G0 and G1), and it
// answers no queries. Controls it does not model are dropped, or collected for viewers
// during feed_collect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "term/screen/vt_parser.hpp"

namespace qel::term::screen {

struct DefaultColor {
  bool operator==(const DefaultColor&) const = default;
};
struct Indexed {
  std::uint8_t n = 0;
  bool operator==(const Indexed&) const = default;
};
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
using Color = std::variant<DefaultColor, Indexed, Rgb>;

struct CellAttrs {
  bool bold = false, dim = false, italic = false, underline = false, blink = false, inverse = false,
       hidden = false, strikethrough = false;
  Color fg = DefaultColor{};
  Color bg = DefaultColor{};
  bool operator==(const CellAttrs&) const = default;
};

enum class CellWidth : std::uint8_t { Narrow = 0, WideLead = 1, WideTail = 2 };

struct Cell {
  char32_t ch = U' ';
  std::vector<char32_t> zero_width;
  CellAttrs attrs;
  CellWidth width = CellWidth::Narrow;
  bool operator==(const Cell&) const = default;
  bool is_default_blank() const { return *this == Cell{}; }
};

// A cell as the screen stores it, in 12 bytes. A character with zero-width characters
// after it lives in the screen's cluster pool, `ch` then holding its index there.
struct PackedCell {
  std::uint32_t ch = U' ';
  // The foreground colour (low 25 bits) and the flags bold..hidden (bits 25-31).
  std::uint32_t fg = 0;
  // The background colour (low 25 bits), strikethrough (bit 25), the width (bits
  // 26-27) and whether `ch` is a cluster index (bit 28).
  std::uint32_t bg = 0;
  bool operator==(const PackedCell&) const = default;
};
static_assert(sizeof(PackedCell) == 12);

namespace packed {
inline constexpr std::uint32_t kColorMask = (1u << 25) - 1;
inline constexpr std::uint32_t kStrikeBit = 1u << 25;
inline constexpr std::uint32_t kClusterBit = 1u << 28;
PackedCell pack(char32_t ch, const CellAttrs& attrs, CellWidth width);
CellAttrs attrs(const PackedCell& c);
CellWidth width(const PackedCell& c);
inline bool is_cluster(const PackedCell& c) { return (c.bg & kClusterBit) != 0; }
// The attributes alone, comparable as a pair.
inline std::pair<std::uint32_t, std::uint32_t> attr_bits(const PackedCell& c) {
  return {c.fg, c.bg & (kColorMask | kStrikeBit)};
}
inline constexpr PackedCell kDefaultBlank{};
}  // namespace packed

// Rows hold no cells until something other than a default blank is written to them.
using Row = std::vector<PackedCell>;
using Grid = std::vector<Row>;

// The SGR sequence that sets exactly these attributes from any prior state.
std::string sgr_string(const CellAttrs& a);

class Screen final : private vt::Actions {
 public:
  // A size of 0 is taken as 1.
  Screen(std::uint16_t rows, std::uint16_t cols);

  void feed(std::string_view bytes);
  // As feed, returning the controls of this call that the screen does not model.
  std::string feed_collect(std::string_view bytes);
  void resize(std::uint16_t rows, std::uint16_t cols);
  // A byte stream that redraws this screen on an xterm-compatible terminal in any state.
  std::string render_repaint() const;

  std::uint16_t rows() const { return rows_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t cursor_row() const { return cursor_row_; }
  std::uint16_t cursor_col() const { return cursor_col_; }
  bool pending_wrap() const { return pending_wrap_; }
  bool alternate_active() const { return alternate_active_; }
  bool cursor_visible() const { return cursor_visible_; }
  const std::optional<std::string>& title() const { return title_; }
  const CellAttrs& pen() const { return pen_; }
  std::pair<std::uint16_t, std::uint16_t> scroll_region() const { return {scroll_top_, scroll_bottom_}; }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> saved_cursor() const { return saved_cursor_; }
  // The cell at (row, col) of the active grid.
  Cell cell(std::uint16_t row, std::uint16_t col) const;
  // Cells held in memory over both grids, and entries in the cluster pool: what the
  // screen costs beyond its fixed part.
  std::size_t stored_cells() const;
  std::size_t stored_clusters() const { return clusters_.size(); }

 private:
  void print(char32_t c) override;
  void print_ascii(std::string_view run) override;
  void execute(std::uint8_t byte) override;
  void esc_dispatch(std::string_view intermediates, std::uint8_t final) override;
  void csi_dispatch(const vt::Params& params, std::string_view intermediates, char32_t final) override;
  void osc_dispatch(const std::vector<std::string>& params, bool bell_terminated) override;

  void blank_state();
  Grid& grid() { return alternate_active_ ? alternate_ : primary_; }
  const Grid& active() const { return alternate_active_ ? alternate_ : primary_; }
  PackedCell erase_blank() const;
  // The active grid's cell, a default blank where its row holds none.
  const PackedCell& get(std::uint16_t row, std::uint16_t col) const;
  // Row `row` of the active grid with all its cells, for writing.
  Row& line(std::uint16_t row);
  // Every cell of the row becomes `blank`.
  void fill_row(Row& r, const PackedCell& blank) const;
  static void release_if_blank(Row& r);
  // The character and zero-width characters of a cluster cell.
  const std::u32string& cluster(const PackedCell& c) const { return clusters_[c.ch]; }
  void add_zero_width(PackedCell& c, char32_t z);
  void compact_clusters();
  void line_feed();
  void scroll_up(std::size_t n);
  void scroll_down(std::size_t n);
  void split_wide_at(std::uint16_t row, std::uint16_t col);
  void split_wide_edges(std::uint16_t row, std::uint16_t start, std::uint16_t end);
  void set_private_mode(std::uint16_t mode, bool enable);
  void set_alternate(bool enable, bool save);
  void passthrough_csi(const vt::Params& params, std::string_view intermediates, char32_t final);
  void erase_cells(std::uint16_t row, std::uint16_t from, std::uint16_t to);
  void set_pen(const vt::Params& params);
  void pass(std::string_view bytes) {
    if (passthrough_) passthrough_->append(bytes);
  }

  vt::Parser parser_;
  std::uint16_t rows_ = 1, cols_ = 1;
  // The alternate grid holds rows only while it is active: what it held when left is
  // never shown again, as entering it clears it.
  Grid primary_, alternate_;
  // Each entry a character followed by its zero-width characters. Cells overwritten,
  // erased or scrolled off leave entries behind; they are swept once the pool has doubled.
  std::vector<std::u32string> clusters_;
  std::size_t cluster_limit_ = 0;
  bool alternate_active_ = false;
  std::uint16_t cursor_row_ = 0, cursor_col_ = 0;
  bool pending_wrap_ = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> saved_cursor_;
  std::uint16_t scroll_top_ = 0, scroll_bottom_ = 0;
  CellAttrs pen_;
  bool cursor_visible_ = true;
  std::optional<std::string> title_;
  // Whether G0 and G1 hold DEC line drawing, and whether G1 is shifted in (SO).
  std::array<bool, 2> graphics_{false, false};
  bool shifted_ = false;
  std::optional<std::string> passthrough_;
};

}  // namespace qel::term::screen

#include "term/screen/session_screen.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/services.hpp"

namespace qel::daemon {

namespace {

class PlainScreen final : public HeadlessScreen {
 public:
  PlainScreen(std::uint16_t rows, std::uint16_t cols) { resize(rows, cols); }

  void feed(std::string_view bytes) override { run(bytes, nullptr); }
  std::string feed_capture(std::string_view bytes) override {
    std::string cap;
    run(bytes, &cap);
    return cap;
  }

  void resize(std::uint16_t rows, std::uint16_t cols) override {
    rows_ = std::max<std::uint16_t>(rows, 1);
    cols_ = std::max<std::uint16_t>(cols, 1);
    grid_.resize(rows_);
    for (auto& r : grid_) r.resize(cols_);
    row_ = std::min<int>(row_, rows_ - 1);
    col_ = std::min<int>(col_, cols_ - 1);
    pending_wrap_ = false;
  }

  std::string render_repaint() const override {
    std::string out = "\x1b[?1049l";
    if (title_) out += "\x1b]2;" + *title_ + "\x07";
    out += "\x1b[0m\x1b[2J\x1b[H";
    for (int r = 0; r < rows_; ++r) {
      const auto& line = grid_[static_cast<std::size_t>(r)];
      int last = -1;
      for (int c = 0; c < cols_; ++c)
        if (!line[static_cast<std::size_t>(c)].empty() && line[static_cast<std::size_t>(c)] != " ") last = c;
      if (last < 0) continue;
      out += "\x1b[" + std::to_string(r + 1) + ";1H";
      for (int c = 0; c <= last; ++c) {
        const auto& cell = line[static_cast<std::size_t>(c)];
        out += cell.empty() ? std::string(" ") : cell;
      }
    }
    out += "\x1b[0m\x1b[r";
    out += cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l";
    out += "\x1b[" + std::to_string(row_ + 1) + ";" + std::to_string(col_ + 1) + "H";
    return out;
  }

  std::pair<std::uint16_t, std::uint16_t> cursor() const override {
    return {static_cast<std::uint16_t>(row_), static_cast<std::uint16_t>(col_)};
  }

 private:
  enum class St { Ground, Esc, EscSkip, Csi, Osc, OscEsc };

  void line_feed() {
    if (row_ + 1 < rows_) {
      ++row_;
      return;
    }
    grid_.erase(grid_.begin());
    grid_.emplace_back(cols_);
  }

  void put(std::string glyph) {
    if (pending_wrap_) {
      pending_wrap_ = false;
      col_ = 0;
      line_feed();
    }
    grid_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(col_)] = std::move(glyph);
    if (col_ + 1 < cols_)
      ++col_;
    else
      pending_wrap_ = true;
  }

  void erase_line(int row, int from, int to) {
    auto& line = grid_[static_cast<std::size_t>(row)];
    for (int c = std::max(from, 0); c < std::min<int>(to, cols_); ++c) line[static_cast<std::size_t>(c)].clear();
  }

  int param(std::size_t i, int dflt) const {
    if (i >= params_.size() || params_[i] <= 0) return dflt;
    return params_[i];
  }

  void csi(char final) {
    pending_wrap_ = false;
    auto clamp_row = [&](int r) { return std::clamp(r, 0, rows_ - 1); };
    auto clamp_col = [&](int c) { return std::clamp(c, 0, cols_ - 1); };
    if (private_) {
      if ((final == 'h' || final == 'l') && !params_.empty() && params_[0] == 25) cursor_visible_ = final == 'h';
      return;
    }
    switch (final) {
      case 'A': row_ = clamp_row(row_ - param(0, 1)); break;
      case 'B': row_ = clamp_row(row_ + param(0, 1)); break;
      case 'C': col_ = clamp_col(col_ + param(0, 1)); break;
      case 'D': col_ = clamp_col(col_ - param(0, 1)); break;
      case 'E': row_ = clamp_row(row_ + param(0, 1)); col_ = 0; break;
      case 'F': row_ = clamp_row(row_ - param(0, 1)); col_ = 0; break;
      case 'G': col_ = clamp_col(param(0, 1) - 1); break;
      case 'd': row_ = clamp_row(param(0, 1) - 1); break;
      case 'H':
      case 'f':
        row_ = clamp_row(param(0, 1) - 1);
        col_ = clamp_col(param(1, 1) - 1);
        break;
      case 'J': {
        int mode = params_.empty() ? 0 : params_[0];
        if (mode == 0) {
          erase_line(row_, col_, cols_);
          for (int r = row_ + 1; r < rows_; ++r) erase_line(r, 0, cols_);
        } else if (mode == 1) {
          for (int r = 0; r < row_; ++r) erase_line(r, 0, cols_);
          erase_line(row_, 0, col_ + 1);
        } else if (mode == 2 || mode == 3) {
          for (int r = 0; r < rows_; ++r) erase_line(r, 0, cols_);
        }
        break;
      }
      case 'K': {
        int mode = params_.empty() ? 0 : params_[0];
        if (mode == 0) erase_line(row_, col_, cols_);
        else if (mode == 1) erase_line(row_, 0, col_ + 1);
        else if (mode == 2) erase_line(row_, 0, cols_);
        break;
      }
      default: break;  // attributes and the rest are not modelled
    }
  }

  void osc_end(std::string* cap, std::string_view terminator) {
    auto semi = osc_.find(';');
    if (semi != std::string::npos) {
      auto code = osc_.substr(0, semi);
      if (code == "0" || code == "2") title_ = osc_.substr(semi + 1);
    }
    if (cap) *cap += "\x1b]" + osc_ + std::string(terminator);
    osc_.clear();
  }

  void ground_byte(unsigned char b, std::string* cap) {
    if (utf8_need_ > 0) {
      if ((b & 0xC0) == 0x80) {
        utf8_ += static_cast<char>(b);
        if (--utf8_need_ == 0) put(std::exchange(utf8_, {}));
        return;
      }
      utf8_need_ = 0;
      utf8_.clear();
      put("\xEF\xBF\xBD");
    }
    switch (b) {
      case 0x07:
        if (cap) *cap += '\x07';
        return;
      case 0x08:
        pending_wrap_ = false;
        if (col_ > 0) --col_;
        return;
      case 0x09:
        pending_wrap_ = false;
        col_ = std::min(((col_ / 8) + 1) * 8, cols_ - 1);
        return;
      case 0x0A:
      case 0x0B:
      case 0x0C:
        pending_wrap_ = false;
        line_feed();
        return;
      case 0x0D:
        pending_wrap_ = false;
        col_ = 0;
        return;
      case 0x1B:
        st_ = St::Esc;
        return;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) return;
    if (b < 0x80) {
      put(std::string(1, static_cast<char>(b)));
    } else if ((b & 0xE0) == 0xC0) {
      utf8_ = std::string(1, static_cast<char>(b));
      utf8_need_ = 1;
    } else if ((b & 0xF0) == 0xE0) {
      utf8_ = std::string(1, static_cast<char>(b));
      utf8_need_ = 2;
    } else if ((b & 0xF8) == 0xF0) {
      utf8_ = std::string(1, static_cast<char>(b));
      utf8_need_ = 3;
    } else {
      put("\xEF\xBF\xBD");
    }
  }

  void run(std::string_view bytes, std::string* cap) {
    for (char ch : bytes) {
      auto b = static_cast<unsigned char>(ch);
      switch (st_) {
        case St::Ground: ground_byte(b, cap); break;
        case St::Esc:
          if (b == '[') {
            st_ = St::Csi;
            params_.clear();
            cur_.reset();
            private_ = false;
          } else if (b == ']') {
            st_ = St::Osc;
            osc_.clear();
          } else if (b == '(' || b == ')' || b == '*' || b == '+' || b == '#') {
            st_ = St::EscSkip;
          } else {
            if (b == 'c') {
              for (int r = 0; r < rows_; ++r) erase_line(r, 0, cols_);
              row_ = col_ = 0;
              title_.reset();
              cursor_visible_ = true;
            }
            st_ = St::Ground;
          }
          break;
        case St::EscSkip: st_ = St::Ground; break;
        case St::Csi:
          if (b >= '0' && b <= '9') {
            int v = cur_.value_or(0);
            cur_ = v > 100000 ? v : v * 10 + (b - '0');
          } else if (b == ';' || b == ':') {
            params_.push_back(cur_.value_or(0));
            cur_.reset();
          } else if (b == '?' || b == '>' || b == '<' || b == '=') {
            private_ = true;
          } else if (b >= 0x40 && b <= 0x7E) {
            if (cur_ || !params_.empty()) params_.push_back(cur_.value_or(0));
            csi(static_cast<char>(b));
            st_ = St::Ground;
          } else if (b == 0x1B) {
            st_ = St::Esc;
          }
          break;
        case St::Osc:
          if (b == 0x07) {
            osc_end(cap, "\x07");
            st_ = St::Ground;
          } else if (b == 0x1B) {
            st_ = St::OscEsc;
          } else if (osc_.size() < 4096) {
            osc_ += static_cast<char>(b);
          }
          break;
        case St::OscEsc:
          osc_end(cap, "\x1b\\");
          st_ = b == '\\' ? St::Ground : St::Esc;
          if (st_ == St::Esc) run(std::string_view(&ch, 1), cap);
          break;
      }
    }
  }

  int rows_ = 1, cols_ = 1;
  int row_ = 0, col_ = 0;
  bool pending_wrap_ = false;
  bool cursor_visible_ = true;
  std::optional<std::string> title_;
  std::vector<std::vector<std::string>> grid_;
  St st_ = St::Ground;
  std::vector<int> params_;
  std::optional<int> cur_;
  bool private_ = false;
  std::string osc_;
  std::string utf8_;
  int utf8_need_ = 0;
};


}  // namespace

namespace screen {

std::unique_ptr<HeadlessScreen> make_plain(std::uint16_t rows, std::uint16_t cols) {
  return std::make_unique<PlainScreen>(rows, cols);
}

std::unique_ptr<HeadlessScreen> make(std::uint16_t rows, std::uint16_t cols) {
  auto services = platform::services();
  if (auto& f = services->screen_factory) {
    if (auto s = f(rows, cols)) return s;
  }
  return make_plain(rows, cols);
}

}  // namespace screen
}  // namespace qel::daemon

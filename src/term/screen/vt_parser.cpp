#include "term/screen/vt_parser.hpp"

namespace qel::term::vt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// C0 bytes that every state but the strings executes: all but CAN, SUB and ESC, which
// act from anywhere.
bool executes(std::uint8_t b) { return b <= 0x17 || b == 0x19 || (b >= 0x1C && b <= 0x1F); }

}  // namespace

void Parser::advance(Actions& a, std::string_view bytes) {
  auto printable = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E; };
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain text, most of what a terminal gets, goes to the screen a run at a time.
    if (state_ == State::Ground && need_ == 0 && printable(bytes[i])) {
      std::size_t j = i + 1;
      while (j < bytes.size() && printable(bytes[j])) ++j;
      a.print_ascii(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    byte(a, static_cast<std::uint8_t>(bytes[i++]));
  }
}

void Parser::clear() {
  intermediates_.clear();
  params_.clear();
  param_count_ = 0;
  overflowed_ = false;
}

void Parser::collect(std::uint8_t b) {
  if (intermediates_.size() < kMaxIntermediates) intermediates_.push_back(static_cast<char>(b));
}

void Parser::param_byte(std::uint8_t b) {
  if (params_.empty()) {
    params_.push_back({0});
    param_count_ = 1;
  }
  if (b == ';' || b == ':') {
    if (param_count_ >= kMaxCsiParams) {
      overflowed_ = true;
      return;
    }
    if (b == ';')
      params_.push_back({0});
    else
      params_.back().push_back(0);
    ++param_count_;
    return;
  }
  if (overflowed_) return;
  auto& v = params_.back().back();
  const std::uint32_t next = static_cast<std::uint32_t>(v) * 10 + (b - '0');
  v = next > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(next);
}

void Parser::csi_dispatch(Actions& a, std::uint8_t final) {
  if (params_.empty()) params_.push_back({0});
  a.csi_dispatch(params_, intermediates_, final);
}

void Parser::osc_put(std::uint8_t b) {
  if (osc_.empty()) osc_.emplace_back();
  // The limit counts every byte of the string, separators too.
  if (osc_bytes_ >= kMaxOscBytes) return;
  ++osc_bytes_;
  if (b == ';') {
    if (osc_.size() < kMaxOscParams)
      osc_.emplace_back();
    else
      osc_full_ = true;  // past the last parameter the rest is dropped
    return;
  }
  if (!osc_full_) osc_.back().push_back(static_cast<char>(b));
}

void Parser::osc_end(Actions& a, bool bell) {
  auto params = std::move(osc_);
  osc_.clear();
  osc_bytes_ = 0;
  osc_full_ = false;
  a.osc_dispatch(params, bell);
}

void Parser::ground_utf8(Actions& a, std::uint8_t b) {
  if (need_ > 0) {
    if ((b & 0xC0) == 0x80) {
      cp_ = (cp_ << 6) | (b & 0x3F);
      if (--need_ == 0) {
        const bool bad = cp_ < min_ || cp_ > 0x10FFFF || (cp_ >= 0xD800 && cp_ <= 0xDFFF);
        if (!bad && cp_ >= 0x80 && cp_ <= 0x9F) {
          // A C1 control, UTF-8-encoded, acts as its 7-bit form (ESC, then the byte 0x40
          // below it), as a viewer's terminal would read it: kept as text, a repaint
          // would hand the viewer a live control.
          byte(a, 0x1B);
          byte(a, static_cast<std::uint8_t>(cp_ - 0x40));
          return;
        }
        a.print(bad ? kReplacement : cp_);
      }
      return;
    }
    // Cut short: the sequence so far is one bad character, and this byte starts afresh.
    need_ = 0;
    a.print(kReplacement);
    byte(a, b);
    return;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    cp_ = b & 0x1F, need_ = 1, min_ = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    cp_ = b & 0x0F, need_ = 2, min_ = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
  } else {
    a.print(kReplacement);
  }
}

void Parser::byte(Actions& a, std::uint8_t b) {
  if (state_ == State::Ground && (need_ > 0 || b >= 0x80)) return ground_utf8(a, b);

  // From anywhere.
  if (b == 0x18 || b == 0x1A || b == 0x1B) {
    if (state_ == State::OscString) osc_end(a, false);
    if (b == 0x1B) {
      clear();
      state_ = State::Escape;
    } else {
      a.execute(b);
      state_ = State::Ground;
    }
    return;
  }

  switch (state_) {
    case State::Ground:
      if (executes(b))
        a.execute(b);
      else
        a.print(b);
      return;

    case State::Escape:
      if (executes(b)) return a.execute(b);
      if (b == 0x7F || b >= 0x80) return;
      if (b <= 0x2F) {
        collect(b);
        state_ = State::EscapeIntermediate;
        return;
      }
      if (b == '[') {
        clear();
        state_ = State::CsiEntry;
      } else if (b == ']') {
        osc_.clear();
        osc_bytes_ = 0;
        osc_full_ = false;
        state_ = State::OscString;
      } else if (b == 'P') {
        clear();
        state_ = State::DcsEntry;
      } else if (b == 'X' || b == '^' || b == '_') {
        state_ = State::SosPmApcString;
      } else {
        a.esc_dispatch(intermediates_, b);
        state_ = State::Ground;
      }
      return;

    case State::EscapeIntermediate:
      if (executes(b)) return a.execute(b);
      if (b == 0x7F || b >= 0x80) return;
      if (b <= 0x2F) return collect(b);
      a.esc_dispatch(intermediates_, b);
      state_ = State::Ground;
      return;

    case State::CsiEntry:
    case State::CsiParam:
      if (executes(b)) return a.execute(b);
      if (b == 0x7F || b >= 0x80) return;
      if (b <= 0x2F) {
        collect(b);
        state_ = State::CsiIntermediate;
        return;
      }
      if (b <= 0x3B) {
        param_byte(b);
        state_ = State::CsiParam;
        return;
      }
      if (b <= 0x3F) {
        if (state_ == State::CsiEntry) {
          collect(b);
          state_ = State::CsiParam;
        } else {
          state_ = State::CsiIgnore;
        }
        return;
      }
      csi_dispatch(a, b);
      state_ = State::Ground;
      return;

    case State::CsiIntermediate:
      if (executes(b)) return a.execute(b);
      if (b == 0x7F || b >= 0x80) return;
      if (b <= 0x2F) return collect(b);
      if (b <= 0x3F) {
        state_ = State::CsiIgnore;
        return;
      }
      csi_dispatch(a, b);
      state_ = State::Ground;
      return;

    case State::CsiIgnore:
      if (executes(b)) return a.execute(b);
      if (b >= 0x40 && b <= 0x7E) state_ = State::Ground;
      return;

    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
      // The screen keeps nothing of a device control string: skip to its end.
      if (b >= 0x40 && b <= 0x7E) state_ = State::DcsPassthrough;
      return;

    case State::DcsPassthrough:
    case State::DcsIgnore:
    case State::SosPmApcString:
      return;

    case State::OscString:
      if (b == 0x07) {
        osc_end(a, true);
        state_ = State::Ground;
        return;
      }
      if (b < 0x20) return;
      osc_put(b);
      return;
  }
}

}  // namespace qel::term::vt

#include "cli/attach/attach_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/clipboard.hpp"
#include "platform/settings.hpp"
#include "platform/term_raw.hpp"

namespace qel::cli::rc {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string csi_mod(std::string_view lead, int m, char final) {
  return "\x1b[" + std::string(lead) + ";" + std::to_string(m) + final;
}

}  // namespace

std::string encode_key_input(const KeyEvent& k) {
  if (k.kind == KeyKind::Release) return {};
  const int m = 1 + (k.shift ? 1 : 0) + (k.alt ? 2 : 0) + (k.ctrl ? 4 : 0);
  const bool mods = m != 1;
  auto arrow = [&](char f) { return mods ? csi_mod("1", m, f) : std::string("\x1b[") + f; };
  auto tilde = [&](std::string_view n) {
    return mods ? csi_mod(n, m, '~') : "\x1b[" + std::string(n) + "~";
  };
  switch (k.code) {
    case KeyCode::Backspace: return std::string(1, k.ctrl ? '\x08' : '\x7f');
    case KeyCode::Enter: return "\r";
    case KeyCode::Left: return arrow('D');
    case KeyCode::Right: return arrow('C');
    case KeyCode::Up: return arrow('A');
    case KeyCode::Down: return arrow('B');
    case KeyCode::Home: return arrow('H');
    case KeyCode::End: return arrow('F');
    case KeyCode::PageUp: return tilde("5");
    case KeyCode::PageDown: return tilde("6");
    case KeyCode::Tab: return "\t";
    case KeyCode::BackTab: return "\x1b[Z";
    case KeyCode::Delete: return tilde("3");
    case KeyCode::Insert: return tilde("2");
    case KeyCode::F: {
      if (k.fnum >= 1 && k.fnum <= 4) {
        char f = static_cast<char>('P' + (k.fnum - 1));
        return mods ? csi_mod("1", m, f) : std::string("\x1bO") + f;
      }
      static constexpr const char* codes[] = {"15", "17", "18", "19", "20", "21", "23", "24"};
      if (k.fnum >= 5 && k.fnum <= 12) return tilde(codes[k.fnum - 5]);
      return {};
    }
    case KeyCode::Char: {
      std::string out;
      if (!mods) {
        put_utf8(out, k.ch);
        return out;
      }
      bool letter = (k.ch >= 'a' && k.ch <= 'z') || (k.ch >= 'A' && k.ch <= 'Z');
      if (k.alt) out += kEsc;
      if (k.ctrl && letter) {
        char32_t lower = (k.ch >= 'A' && k.ch <= 'Z') ? k.ch + 0x20 : k.ch;
        out += static_cast<char>(lower - 0x60);
        return out;
      }
      put_utf8(out, k.ch);
      return out;
    }
    case KeyCode::Esc: return "\x1b";
    case KeyCode::Null:
    case KeyCode::Other: return {};
  }
  return {};
}

FilterResult rc_key_filter(bool& prefix, const KeyEvent& k) {
  using K = FilterResult::Kind;
  if (k.code == KeyCode::Char && k.ch == U'b') {
    if (!prefix) {
      if (k.ctrl) {
        prefix = true;
        return {K::Pending, {}};
      }
      return {K::Send, encode_key_input(k)};
    }
    prefix = false;
    if (k.ctrl) return {K::Send, "\x02"};
    return {K::Send, "\x02" + encode_key_input(k)};
  }
  if (!prefix) return {K::Send, encode_key_input(k)};
  prefix = false;
  if (k.code == KeyCode::Char && k.ch == U'd' && !k.ctrl && !k.alt && !k.shift) return {K::Detach, {}};
  return {K::Send, "\x02" + encode_key_input(k)};
}

RawFiltered filter_raw_input(bool& prefix, std::string_view bytes) {
  RawFiltered r;
  for (char c : bytes) {
    if (prefix) {
      prefix = false;
      if (c == '\x02') {
        r.bytes += '\x02';
      } else if (c == 'd') {
        r.detach = true;
        return r;
      } else {
        r.bytes += '\x02';
        r.bytes += c;
      }
    } else if (c == '\x02') {
      prefix = true;
    } else {
      r.bytes += c;
    }
  }
  return r;
}

std::vector<KeyEvent> decode_tty_keys(std::string_view b) {
  std::vector<KeyEvent> out;
  std::size_t i = 0;
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 < b.size() && (b[i + 1] == '[' || b[i + 1] == 'O')) {
        std::size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
        out.push_back(KeyEvent::key(KeyCode::Other));
        i = j < b.size() ? j + 1 : j;
        continue;
      }
      out.push_back(KeyEvent::key(KeyCode::Esc));
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      out.push_back(KeyEvent::key(KeyCode::Enter));
    } else if (c == 0x7f || c == 0x08) {
      out.push_back(KeyEvent::key(KeyCode::Backspace));
    } else if (c == '\t') {
      out.push_back(KeyEvent::key(KeyCode::Tab));
    } else if (c >= 0x01 && c <= 0x1a) {
      out.push_back(KeyEvent::chr(static_cast<char32_t>('a' + c - 1), true));
    } else if (c < 0x20) {
      out.push_back(KeyEvent::key(KeyCode::Other));
    } else if (c < 0x80) {
      out.push_back(KeyEvent::chr(c));
    } else {
      // One UTF-8 sequence; a broken one reads as Other.
      int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len == 1 || i + len > b.size()) {
        out.push_back(KeyEvent::key(KeyCode::Other));
      } else {
        char32_t v = c & (0x3F >> (len - 1));
        for (int n = 1; n < len; ++n) v = (v << 6) | (static_cast<unsigned char>(b[i + n]) & 0x3F);
        out.push_back(KeyEvent::chr(v));
        i += len;
        continue;
      }
    }
    ++i;
  }
  return out;
}

std::string wheel_report(bool up, std::uint32_t col, std::uint32_t row) {
  auto cap = [](std::uint32_t v) { return std::min<std::uint32_t>(v + 1, 65535); };
  return "\x1b[<" + std::to_string(up ? 64 : 65) + ";" + std::to_string(cap(col)) + ";" + std::to_string(cap(row)) +
         "M";
}

std::string frame_paste(std::string_view text) {
  std::string clean(text);
  for (auto marker : {kPasteStart, kPasteEnd}) {
    for (std::size_t at; (at = clean.find(marker)) != std::string::npos;) clean.erase(at, marker.size());
  }
  // Removing one marker can join the halves of another; repeat until none is left.
  while (clean.find(kPasteEnd) != std::string::npos || clean.find(kPasteStart) != std::string::npos) {
    for (auto marker : {kPasteStart, kPasteEnd})
      for (std::size_t at; (at = clean.find(marker)) != std::string::npos;) clean.erase(at, marker.size());
  }
  return std::string(kPasteStart) + clean + std::string(kPasteEnd);
}

std::optional<std::string> paste_clipboard() {
  auto text = platform::clipboard::read_text();
  if (!text || text->empty()) return std::nullopt;
  return frame_paste(*text);
}

// ---- terminal events ----

namespace {

bool is_prefix_of(std::string_view part, std::string_view whole) {
  return part.size() < whole.size() && whole.substr(0, part.size()) == part;
}

// An SGR mouse report at the start of `s` (which begins with ESC [ <): its length, 0
// when unfinished, npos when it is not one.
std::size_t parse_sgr_mouse(std::string_view s, TtyEvent& ev) {
  std::uint32_t nums[3] = {0, 0, 0};
  int idx = 0;
  bool digits = false;
  for (std::size_t i = 3; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      nums[idx] = std::min<std::uint32_t>(nums[idx] * 10 + static_cast<std::uint32_t>(c - '0'), 1u << 20);
      digits = true;
    } else if (c == ';' && idx < 2 && digits) {
      ++idx;
      digits = false;
    } else if ((c == 'M' || c == 'm') && idx == 2 && digits) {
      ev.kind = TtyEvent::Kind::Mouse;
      ev.button = nums[0];
      ev.col = nums[1] > 0 ? nums[1] - 1 : 0;
      ev.row = nums[2] > 0 ? nums[2] - 1 : 0;
      ev.press = c == 'M';
      return i + 1;
    } else {
      return std::string_view::npos;
    }
    if (i > 32) return std::string_view::npos;
  }
  return 0;
}

}  // namespace

std::vector<TtyEvent> TtyEventParser::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<TtyEvent> out;
  std::string plain;
  auto flush_plain = [&] {
    if (!plain.empty()) out.push_back(TtyEvent{TtyEvent::Kind::Bytes, std::move(plain)});
    plain.clear();
  };
  std::size_t i = 0;
  while (i < buf_.size()) {
    std::string_view rest = std::string_view(buf_).substr(i);
    if (in_paste_) {
      auto end = rest.find(kPasteEnd);
      if (end == std::string_view::npos) {
        // Keep a possible start of the end marker for the next read.
        std::size_t keep = 0;
        for (std::size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k)
          if (is_prefix_of(rest.substr(rest.size() - k), kPasteEnd)) {
            keep = k;
            break;
          }
        paste_.append(rest.substr(0, rest.size() - keep));
        buf_ = std::string(rest.substr(rest.size() - keep));
        flush_plain();
        return out;
      }
      paste_.append(rest.substr(0, end));
      flush_plain();
      out.push_back(TtyEvent{TtyEvent::Kind::Paste, std::move(paste_)});
      paste_.clear();
      in_paste_ = false;
      i += end + kPasteEnd.size();
      continue;
    }
    if (rest[0] != kEsc) {
      plain += rest[0];
      ++i;
      continue;
    }
    if (rest.starts_with(kPasteStart)) {
      flush_plain();
      in_paste_ = true;
      i += kPasteStart.size();
      continue;
    }
    if (is_prefix_of(rest, kPasteStart) || rest == "\x1b[<") {
      flush_plain();
      buf_ = std::string(rest);
      return out;
    }
    if (rest.starts_with("\x1b[<")) {
      TtyEvent ev;
      std::size_t n = parse_sgr_mouse(rest, ev);
      if (n == 0) {
        flush_plain();
        buf_ = std::string(rest);
        return out;
      }
      if (n != std::string_view::npos) {
        flush_plain();
        out.push_back(std::move(ev));
        i += n;
        continue;
      }
    }
    plain += rest[0];
    ++i;
  }
  buf_.clear();
  flush_plain();
  return out;
}

std::vector<TtyEvent> TtyEventParser::flush() {
  std::vector<TtyEvent> out;
  if (in_paste_) return out;
  if (!buf_.empty()) out.push_back(TtyEvent{TtyEvent::Kind::Bytes, std::move(buf_)});
  buf_.clear();
  return out;
}

PumpStep pump_event(bool& prefix, const TtyEvent& ev, const MouseModes& modes) {
  PumpStep step;
  switch (ev.kind) {
    case TtyEvent::Kind::Bytes: {
      auto f = filter_raw_input(prefix, ev.bytes);
      if (!f.bytes.empty()) step.out.push_back(AttachInput::of(std::move(f.bytes)));
      if (f.detach) {
        step.out.push_back(AttachInput::detach());
        step.ended = true;
      }
      break;
    }
    case TtyEvent::Kind::Mouse: {
      std::uint32_t b = ev.button & ~(4u | 8u | 16u);  // modifier bits
      if (ev.press && b == 2) {
        if (auto p = paste_clipboard()) step.out.push_back(AttachInput::of(std::move(*p)));
      } else if (ev.press && (b == 64 || b == 65)) {
        if (modes.reporting.load(std::memory_order_relaxed) && modes.sgr.load(std::memory_order_relaxed))
          step.out.push_back(AttachInput::of(wheel_report(b == 64, ev.col, ev.row)));
      }
      break;
    }
    case TtyEvent::Kind::Paste:
      // The terminal frames a paste only when the session asked for bracketed paste
      // (its own mode switch reaches the terminal), so the paste goes on framed.
      if (!ev.bytes.empty()) step.out.push_back(AttachInput::of(frame_paste(ev.bytes)));
      break;
  }
  return step;
}

void KeyReader::deliver(const std::vector<TtyEvent>& evs, std::vector<AttachInput>& out) {
  for (const auto& ev : evs) {
    auto step = pump_event(prefix_, ev, *modes_);
    for (auto& m : step.out) out.push_back(std::move(m));
    if (step.ended) {
      ended_ = true;
      return;
    }
  }
}

std::vector<AttachInput> KeyReader::read_ready() {
  std::vector<AttachInput> out;
  if (ended_) return out;
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return out;
  if (n <= 0) {
    ended_ = true;
    eof_ = true;
    out.push_back(AttachInput::detach());
    return out;
  }
  std::string_view got(buf, static_cast<std::size_t>(n));
  last_read_ = Clock::now();
  if (tty_) {
    deliver(parser_.feed(got), out);
    return out;
  }
  if (platform::settings::on(platform::settings::Key::RcDebugKeys))
    platform::term::write_all(2, debug_keys_line(got));
  auto f = filter_raw_input(prefix_, got);
  if (!f.bytes.empty()) out.push_back(AttachInput::of(std::move(f.bytes)));
  if (f.detach) {
    ended_ = true;
    out.push_back(AttachInput::detach());
  }
  return out;
}

std::optional<KeyReader::Clock::time_point> KeyReader::hold_until() const {
  if (ended_ || !parser_.holding()) return std::nullopt;
  return last_read_ + std::chrono::milliseconds(30);
}

std::vector<AttachInput> KeyReader::give_up_held() {
  std::vector<AttachInput> out;
  if (!ended_) deliver(parser_.flush(), out);
  return out;
}

bool KeyReader::ready_now() const {
  if (ended_) return false;
  struct pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string debug_keys_line(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "RC_KEYS n=" + std::to_string(bytes.size()) + " bytes=[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    auto c = static_cast<unsigned char>(bytes[i]);
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  s += "]\n";
  return s;
}

}  // namespace qel::cli::rc

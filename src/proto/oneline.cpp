/*
 * Rewrites text so that a terminal shows control characters instead of acting on them, and writes
 * it to standard error. The one-line and several-line forms share one escaping loop, which differs
 * only in whether line ends survive. The emit functions escape first and then pass a finished
 * buffer to one locked writer, which itself escapes nothing.
 */
#include "proto/oneline.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

#include "proto/text.hpp"

namespace qel::proto::oneline {

namespace {

bool is_control(char32_t ch) { return ch < 0x20 || (ch >= 0x7f && ch <= 0x9f); }

// The bidi embeddings, overrides and isolates: shown raw they reorder what the terminal
// shows around them, so a text could read other than it is.
bool is_bidi_control(char32_t ch) { return (ch >= 0x202a && ch <= 0x202e) || (ch >= 0x2066 && ch <= 0x2069); }

void append_visible(std::string& out, std::string_view text, bool keep_line_ends) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const text::Utf8Char c = text::decode_utf8(text, i);
    const std::string_view bytes = text.substr(i, c.len);
    // Advances before the tests below, so text[i] there is already the byte after this character.
    // A carriage return is kept only when that byte is a line feed; a lone one is escaped.
    i += c.len;
    if (!c.valid) {
      for (char byte : bytes) text::append_byte_escaped(out, static_cast<unsigned char>(byte));
    } else if (c.ch == U'\t' || !obeyed_by_terminal(c.ch)) {
      out += bytes;
    } else if (keep_line_ends && (c.ch == U'\n' || (c.ch == U'\r' && i < text.size() && text[i] == '\n'))) {
      out += bytes;
    } else {
      text::append_debug_escaped(out, c.ch, true);
    }
  }
}

std::string visible_form(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size() + 1);
  append_visible(out, text, keep_line_ends);
  return out;
}

}  // namespace

std::string visible(std::string_view text) { return visible_form(text, false); }

bool obeyed_by_terminal(char32_t ch) { return is_control(ch) || is_bidi_control(ch); }

std::string visible_lines(std::string_view text) { return visible_form(text, true); }

std::string escape_one_line(std::string_view text) {
  // Only one line end is dropped: "a\n\n" comes out as a, the two characters \n, and one real line
  // feed.
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size() + 1);
  append_visible(out, text, false);
  out += '\n';
  return out;
}

namespace {
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

void write_stderr(std::string_view line) {
  std::lock_guard guard(stderr_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the bytes, so the loop sends the rest while the lock is still
    // held.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted write is tried again; any other error gives up the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void emit(std::string_view text) { write_stderr(escape_one_line(text)); }

void emit_lines(std::string_view text) {
  if (text.empty()) return;
  std::string out = visible_lines(text);
  if (!out.ends_with('\n')) out += '\n';
  write_stderr(out);
}

}  // namespace qel::proto::oneline

// What the user does while a terminal is attached, turned into bytes for the session:
// the key encodings, the Ctrl+B prefix with its detach, the mouse wheel, clipboard
// paste, and the reader of standard input that the session driver polls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/chan.hpp"

namespace qel::cli::rc {

struct AttachInput {
  enum class Kind : std::uint8_t { Bytes, Detach };
  Kind kind = Kind::Bytes;
  std::string bytes;
  static AttachInput of(std::string b) { return {Kind::Bytes, std::move(b)}; }
  static AttachInput detach() { return {Kind::Detach, {}}; }
};

using InputSender = platform::chan::Sender<AttachInput>;
using InputReceiver = platform::chan::Receiver<AttachInput>;

// Written by the session driver, read by the input thread.
struct MouseModes {
  std::atomic<bool> reporting{false};
  std::atomic<bool> sgr{false};
};

// ---- key events ----

enum class KeyCode : std::uint8_t {
  Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown, Tab, BackTab, Delete, Insert,
  F, Char, Null, Esc, Other
};
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;        // Char only
  std::uint8_t fnum = 0;  // F only
  bool shift = false, ctrl = false, alt = false;
  KeyKind kind = KeyKind::Press;

  static KeyEvent chr(char32_t c, bool ctrl = false, bool alt = false, bool shift = false) {
    KeyEvent k;
    k.code = KeyCode::Char;
    k.ch = c;
    k.ctrl = ctrl;
    k.alt = alt;
    k.shift = shift;
    return k;
  }
  static KeyEvent key(KeyCode c, bool ctrl = false, bool alt = false, bool shift = false) {
    KeyEvent k;
    k.code = c;
    k.ctrl = ctrl;
    k.alt = alt;
    k.shift = shift;
    return k;
  }
  static KeyEvent fkey(std::uint8_t n, bool ctrl = false, bool alt = false, bool shift = false) {
    KeyEvent k = key(KeyCode::F, ctrl, alt, shift);
    k.fnum = n;
    return k;
  }
};

std::string encode_key_input(const KeyEvent& k);

struct FilterResult {
  enum class Kind : std::uint8_t { Send, Pending, Detach };
  Kind kind = Kind::Send;
  std::string bytes;
};
FilterResult rc_key_filter(bool& prefix, const KeyEvent& k);

// The raw-byte form of the prefix logic.
struct RawFiltered {
  std::string bytes;
  bool detach = false;
};
RawFiltered filter_raw_input(bool& prefix, std::string_view bytes);

// Keys as a Linux terminal sends them, for the code prompts: printable characters,
// Enter, Backspace, control letters, a lone Esc; other escape sequences read as Other.
std::vector<KeyEvent> decode_tty_keys(std::string_view bytes);

// ---- mouse and paste ----

// The wheel report for the session: 64 up, 65 down; column and row zero-based.
std::string wheel_report(bool up, std::uint32_t col, std::uint32_t row);

// Pasted text framed as bracketed paste. Any paste marker inside the text is removed
// first, so a clipboard cannot end the paste early and type into the session.
std::string frame_paste(std::string_view text);

// The clipboard's text framed as a paste; none when there is nothing to paste.
std::optional<std::string> paste_clipboard();

// One event read from the terminal's byte stream.
struct TtyEvent {
  enum class Kind : std::uint8_t { Bytes, Mouse, Paste };
  Kind kind = Kind::Bytes;
  std::string bytes;  // Bytes: passed through; Paste: the pasted text
  // Mouse (SGR report): button code, zero-based column and row, press or release.
  std::uint32_t button = 0, col = 0, row = 0;
  bool press = true;
};

// Splits terminal input into events. Holds back an unfinished mouse report or paste.
class TtyEventParser {
 public:
  std::vector<TtyEvent> feed(std::string_view bytes);
  // What is held back, given up as plain bytes (no more input came in time).
  std::vector<TtyEvent> flush();
  bool holding() const { return !buf_.empty(); }

 private:
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

// What the pump does with one terminal event: messages to send (in order), and
// whether a detach ended it.
struct PumpStep {
  std::vector<AttachInput> out;
  bool ended = false;
};
PumpStep pump_event(bool& prefix, const TtyEvent& ev, const MouseModes& modes);

// ---- standard input ----

// Standard input read on the session loop's own thread, one read each time the loop's
// poll finds it ready: a terminal's events through the prefix filter (an unfinished
// mouse report or paste given up as bytes when no more comes within 30 ms), or, when
// it is not a terminal, bytes as they come, with QEL_RC_DEBUG_KEYS.
class KeyReader {
 public:
  using Clock = std::chrono::steady_clock;
  KeyReader(int fd, bool tty, const MouseModes* modes) : fd_(fd), tty_(tty), modes_(modes) {}

  int fd() const { return fd_; }
  // Input ended (end of file, a read error, a detach): the last thing read_ready gave
  // was a detach, and nothing more comes.
  bool ended() const { return ended_; }
  // Input ended because the terminal or pipe closed (or failed), not by a detach key.
  bool at_eof() const { return eof_; }
  // One read: what it means, in order.
  std::vector<AttachInput> read_ready();
  // When what is held back is given up; none while nothing is held.
  std::optional<Clock::time_point> hold_until() const;
  // What is held back, as plain bytes (its time has passed).
  std::vector<AttachInput> give_up_held();
  // Whether a read would not block, looked at without waiting.
  bool ready_now() const;

 private:
  void deliver(const std::vector<TtyEvent>& evs, std::vector<AttachInput>& out);

  int fd_;
  bool tty_;
  const MouseModes* modes_;
  bool prefix_ = false;
  bool ended_ = false;
  bool eof_ = false;
  TtyEventParser parser_;
  Clock::time_point last_read_{};
};

// "RC_KEYS n={} bytes=[{}]".
std::string debug_keys_line(std::string_view bytes);

}  // namespace qel::cli::rc

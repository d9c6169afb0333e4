// The picker's terminal: raw mode, the window title and the alternate screen, a
// drawing screen (ncurses, loaded when the picker first opens so that no other call
// maps it) that writes only the cells that changed, and a blocking key read. Every
// way out, a signal included, puts the terminal back: cooked mode, the main screen,
// the cursor shown.
#pragma once

#include <memory>
#include <string>

#include "cli/picker/canvas.hpp"
#include "platform/result.hpp"

namespace qel::cli::picker {

struct Key {
  enum class Code : std::uint8_t { Char, Enter, Esc, Backspace, Up, Down, Left, Right, Other };
  Code code = Code::Other;
  char32_t ch = 0;    // for Char
  bool ctrl = false;  // a control character read as Ctrl plus its letter
};

struct TermEvent {
  enum class Kind : std::uint8_t { Key, Resize, Other };
  Kind kind = Kind::Other;
  Key key;
};

// A byte or key code as the drawing library reports it, turned into a key.
Key key_from_char(char32_t ch);

class PickerTerminal {
 public:
  // Set-up in order: raw mode, title, alternate screen, flush, drawing screen. A step
  // that fails undoes the ones before it; the error is the text for PICKER_TTY_FAIL.
  static qel::Result<std::unique_ptr<PickerTerminal>, std::string> open();
  ~PickerTerminal();
  PickerTerminal(const PickerTerminal&) = delete;
  PickerTerminal& operator=(const PickerTerminal&) = delete;

  // One frame: `paint` fills a canvas of the terminal's size, which is then shown.
  template <class Paint>
  qel::Result<void, std::string> draw(Paint&& paint) {
    canvas::Canvas c = blank();
    paint(c);
    return show(c);
  }
  qel::Result<TermEvent, std::string> read_event();
  // The next frame repaints every cell.
  void clear();
  // Teardown: cooked mode, main screen, cursor shown. Runs once; the destructor runs it
  // too.
  void close();

 private:
  PickerTerminal() = default;
  canvas::Canvas blank() const;
  qel::Result<void, std::string> show(const canvas::Canvas& c);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::cli::picker

// The headless screen a hosted session keeps: it is fed the session's output, follows
// its size, answers where the cursor is, and renders a repaint for a client that
// attaches without a usable resume point.
//
// The broker only sees this interface. Sessions get the terminal model of
// term/screen/screen.hpp unless the services' screen_factory gives another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qel::term::screen {

class HeadlessScreen {
 public:
  virtual ~HeadlessScreen() = default;
  virtual void feed(std::string_view bytes) = 0;
  // As feed, returning the controls the screen passed through instead of keeping
  // (the bell, operating-system commands).
  virtual std::string feed_capture(std::string_view bytes) = 0;
  // Each dimension below 1 is taken as 1.
  virtual void resize(std::uint16_t rows, std::uint16_t cols) = 0;
  // A byte stream that redraws the whole screen on a fresh terminal.
  virtual std::string render_repaint() const = 0;
  // Row and column, 0-based.
  virtual std::pair<std::uint16_t, std::uint16_t> cursor() const = 0;
};

namespace session {
// From the services' screen factory, else (or when it gives none) the terminal model.
std::unique_ptr<HeadlessScreen> make(std::uint16_t rows, std::uint16_t cols);
std::unique_ptr<HeadlessScreen> make_terminal(std::uint16_t rows, std::uint16_t cols);
}  // namespace session

}  // namespace qel::term::screen

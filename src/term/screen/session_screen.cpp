/*
 * Adapts the terminal model to the interface sessions hold, forwarding each call to one owned
 * screen, and picks between that adapter and a factory's own screen.
 */
#include "term/screen/session_screen.hpp"

#include "platform/services.hpp"
#include "term/screen/screen.hpp"

namespace qel::term::screen {

namespace {

class TermScreen final : public HeadlessScreen {
 public:
  // Sizes go through unchecked, as Screen itself takes 0 as 1: (0, 80) gives one row of 80
  // columns.
  TermScreen(std::uint16_t rows, std::uint16_t cols) : s_(rows, cols) {}
  void feed(std::string_view bytes) override { s_.feed(bytes); }
  std::string feed_capture(std::string_view bytes) override { return s_.feed_collect(bytes); }
  void resize(std::uint16_t rows, std::uint16_t cols) override { s_.resize(rows, cols); }
  std::string render_repaint() const override { return s_.render_repaint(); }
  std::pair<std::uint16_t, std::uint16_t> cursor() const override { return {s_.cursor_row(), s_.cursor_col()}; }

 private:
  term::screen::Screen s_;
};

}  // namespace

namespace session {

std::unique_ptr<HeadlessScreen> make(std::uint16_t rows, std::uint16_t cols) {
  auto services = platform::services();
  // `f` refers into what `services` points to, so that local must outlive the call.
  if (auto& f = services->screen_factory)
    if (auto s = f(rows, cols)) return s;
  return make_terminal(rows, cols);
}

std::unique_ptr<HeadlessScreen> make_terminal(std::uint16_t rows, std::uint16_t cols) {
  return std::make_unique<TermScreen>(rows, cols);
}

}  // namespace session

}  // namespace qel::term::screen

// The headless screen beside tmux: the same bytes, written by a program into a tmux pane
// and fed to a screen of the pane's size, leave the same characters in every cell.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/text.hpp"
#include "term/screen/screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::term::screen::CellWidth;
using qel::term::screen::Screen;

constexpr std::uint16_t kRows = 6, kCols = 20;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The rows as capture-pane prints them: UTF-8, trailing blanks dropped.
std::string rows_of(const Screen& s) {
  std::string out;
  for (std::uint16_t r = 0; r < s.rows(); ++r) {
    std::string line;
    for (std::uint16_t c = 0; c < s.cols(); ++c) {
      const auto cell = s.cell(r, c);
      if (cell.width == CellWidth::WideTail) continue;
      qel::proto::text::append_utf8(line, cell.ch);
      for (char32_t z : cell.zero_width) qel::proto::text::append_utf8(line, z);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// capture-pane -e marks line drawing with SO and SI around the letters tmux keeps; the
// letters are turned into what they draw and the colour controls dropped.
std::string shown_text(const std::string& captured) {
  const std::pair<char, const char*> drawing[] = {{'l', "┌"}, {'q', "─"}, {'k', "┐"}, {'x', "│"},
                                                  {'m', "└"}, {'j', "┘"}, {'~', "·"}};
  std::string out;
  bool shifted = false;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    const char c = captured[i];
    if (c == '\x1b' && i + 1 < captured.size() && captured[i + 1] == '[') {
      for (i += 2; i < captured.size() && !(captured[i] >= 0x40 && captured[i] <= 0x7e); ++i) {
      }
      continue;
    }
    if (c == '\x0e' || c == '\x0f') {
      shifted = c == '\x0e';
      continue;
    }
    const char* mapped = nullptr;
    if (shifted)
      for (const auto& [from, to] : drawing)
        if (from == c) mapped = to;
    if (mapped)
      out += mapped;
    else
      out += c;
  }
  return out;
}

class ScreenBesideTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    dir_ = fs::temp_directory_path() / ("qel-screen-tmux-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = "qel-screen-" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (!socket_.empty()) run("tmux -L " + socket_ + " kill-server 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // What the pane shows once a program has written `bytes` and then stopped writing.
  std::string pane_after(const std::string& name, const std::string& bytes) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string tmux = "tmux -L " + socket_ + " -f /dev/null ";
    run(tmux + "kill-session -t s 2>/dev/null");
    run(tmux + "new-session -d -s s -x " + std::to_string(kCols) + " -y " + std::to_string(kRows) +
        " \"stty -onlcr; cat '" + file.string() + "'; printf '\\033[?25l'; sleep 30\"");
    run(tmux + "set-option -t s status off");
    std::string last, shown;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The pane is settled once the cursor has been hidden after the bytes.
    while (std::chrono::steady_clock::now() < deadline) {
      if (run(tmux + "display-message -p -t s '#{cursor_flag}'") == "0\n") break;
      std::this_thread::sleep_for(20ms);
    }
    shown = shown_text(run(tmux + "capture-pane -p -e -t s"));
    std::string out;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < shown.size() && lines < kRows;) {
      std::size_t end = shown.find('\n', at);
      if (end == std::string::npos) end = shown.size();
      std::string line = shown.substr(at, end - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
      ++lines;
      at = end + 1;
    }
    for (; lines < kRows; ++lines) out += "\n";
    return out;
  }

  fs::path dir_;
  std::string socket_;
};

TEST_F(ScreenBesideTmux, TheSameBytesLeaveTheSameCells) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // vim sets its key modes and queries one before it draws.
      {"vim-modes", "\x1b[>4;2m\x1b[?4m\x1b[?1049h\x1b[H\x1b[2Jhello\r\n~\r\n~\x1b[1;6H"},
      // ncurses draws a box in DEC line drawing, chosen both ways.
      {"box-g0", "\x1b(0lqqqqk\r\nx    x\r\nmqqqqj\x1b(B ok"},
      {"box-so", "\x1b)0\x0elqk\x0f\r\n\x0ex\x0f \x0ex\x0f\r\n\x0emqj\x0f"},
      // A full line, then an erase to its end.
      {"full-line", ""},
      // Wide characters, and combining marks outside the first plane: the @ lands in the
      // column after the | only where both count the same widths.
      {"widths", "\xe4\xb8\xad|\x1b[4G@\r\n\xf0\x9f\x9b\x9d|\x1b[4G@\r\na\xf0\x91\x80\x81" "b|\x1b[4G@\r\n"
                 "\xf0\x96\xbf\xb0|\x1b[4G@\r\nx\xf0\x9e\xa3\x90|\x1b[4G@"},
  };
  const std::string hashes(kCols, '#'), equals(kCols - 4, '=');
  const std::string full_line = hashes + "\x1b[K\r\nnext" + equals + "\x1b[J";
  cases[3].bytes = full_line;
  for (const auto& c : cases) {
    Screen s(kRows, kCols);
    s.feed(c.bytes);
    EXPECT_EQ(rows_of(s), pane_after(c.name, c.bytes)) << c.name;
  }
}

}  // namespace

#include "cli/picker/picker_term.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>

#include "platform/fd.hpp"
#include "platform/term_raw.hpp"

// Last: the library's macros (erase, clear, move...) must not reach other headers.
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace qel::cli::picker {

namespace {

constexpr std::string_view kTitle = "\x1b]0;QEL Endpoint Picker\x07";
constexpr std::string_view kAltOn = "\x1b[?1049h";
// Leave the alternate screen, show the cursor, reset colours.
constexpr std::string_view kRestore = "\x1b[0m\x1b[?1049l\x1b[?25h";

// ---- the drawing library, loaded on first use ----

struct Curses {
  decltype(&::newterm) newterm = nullptr;
  decltype(&::set_term) set_term = nullptr;
  decltype(&::delscreen) delscreen = nullptr;
  decltype(&::endwin) endwin = nullptr;
  decltype(&::raw) raw = nullptr;
  decltype(&::noecho) noecho = nullptr;
  decltype(&::nonl) nonl = nullptr;
  decltype(&::keypad) keypad = nullptr;
  decltype(&::curs_set) curs_set = nullptr;
  decltype(&::set_escdelay) set_escdelay = nullptr;
  decltype(&::has_colors) has_colors = nullptr;
  decltype(&::start_color) start_color = nullptr;
  decltype(&::use_default_colors) use_default_colors = nullptr;
  decltype(&::init_pair) init_pair = nullptr;
  decltype(&::wget_wch) wget_wch = nullptr;
  decltype(&::wmove) wmove = nullptr;
  decltype(&::waddnstr) waddnstr = nullptr;
  decltype(&::winsnstr) winsnstr = nullptr;
  decltype(&::wattr_set) wattr_set = nullptr;
  decltype(&::werase) werase = nullptr;
  decltype(&::wrefresh) wrefresh = nullptr;
  decltype(&::clearok) clearok = nullptr;
  decltype(&::getmaxx) getmaxx = nullptr;
  decltype(&::getmaxy) getmaxy = nullptr;
  decltype(&::resizeterm) resizeterm = nullptr;
  decltype(&::wtimeout) wtimeout = nullptr;
  WINDOW** stdscr = nullptr;
  int* colors = nullptr;
  std::string error;
};

template <class F>
bool bind(void* h, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(h, name));
  return slot != nullptr;
}

const Curses& curses() {
  static const Curses c = [] {
    Curses x;
    const char* names[] = {"libncursesw.so.6", "libncursesw.so"};
    void* h = nullptr;
    for (const char* n : names)
      if ((h = ::dlopen(n, RTLD_NOW | RTLD_LOCAL))) break;
    if (!h) {
      const char* e = ::dlerror();
      x.error = std::string("terminal drawing library unavailable: ") + (e ? e : "libncursesw.so.6");
      return x;
    }
    bool ok = bind(h, x.newterm, "newterm") && bind(h, x.set_term, "set_term") && bind(h, x.delscreen, "delscreen") &&
              bind(h, x.endwin, "endwin") && bind(h, x.raw, "raw") && bind(h, x.noecho, "noecho") &&
              bind(h, x.nonl, "nonl") && bind(h, x.keypad, "keypad") && bind(h, x.curs_set, "curs_set") &&
              bind(h, x.set_escdelay, "set_escdelay") && bind(h, x.has_colors, "has_colors") &&
              bind(h, x.start_color, "start_color") && bind(h, x.use_default_colors, "use_default_colors") &&
              bind(h, x.init_pair, "init_pair") && bind(h, x.wget_wch, "wget_wch") && bind(h, x.wmove, "wmove") &&
              bind(h, x.waddnstr, "waddnstr") && bind(h, x.winsnstr, "winsnstr") && bind(h, x.wattr_set, "wattr_set") && bind(h, x.werase, "werase") &&
              bind(h, x.wrefresh, "wrefresh") && bind(h, x.clearok, "clearok") && bind(h, x.getmaxx, "getmaxx") &&
              bind(h, x.getmaxy, "getmaxy") && bind(h, x.resizeterm, "resizeterm") &&
              bind(h, x.wtimeout, "wtimeout");
    x.stdscr = reinterpret_cast<WINDOW**>(::dlsym(h, "stdscr"));
    x.colors = reinterpret_cast<int*>(::dlsym(h, "COLORS"));
    if (!ok || !x.stdscr || !x.colors) x.error = "terminal drawing library incomplete: libncursesw.so.6";
    return x;
  }();
  return c;
}

// ---- restoring the terminal on a signal ----

struct termios g_cooked {};
volatile sig_atomic_t g_armed = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[4];
// A size change wakes the key wait through a pipe, whichever thread takes the signal,
// so that the picker redraws at once.
volatile sig_atomic_t g_resized = 0;
int g_wake[2] = {-1, -1};
struct sigaction g_previous_winch;

void note_resize(int) {
  const int saved = errno;
  g_resized = 1;
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "w", 1);
  errno = saved;
}

void restore_on_signal(int sig) {
  if (g_armed) {
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
    (void)!::write(STDOUT_FILENO, kRestore.data(), kRestore.size());
    g_armed = 0;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void arm_signals() {
  struct sigaction sa {};
  sa.sa_handler = restore_on_signal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  g_armed = 1;
}

// After the drawing screen is made, so that the library's own size handler (which
// waits for the next key) is replaced. The pipe's two ends are kept by `ends`.
void watch_resize(platform::Fd (&ends)[2]) {
  struct sigaction winch {};
  winch.sa_handler = note_resize;
  sigemptyset(&winch.sa_mask);
  g_resized = 0;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    ends[0] = platform::Fd(fds[0]);
    ends[1] = platform::Fd(fds[1]);
    g_wake[0] = fds[0];
    g_wake[1] = fds[1];
  }
  ::sigaction(SIGWINCH, &winch, &g_previous_winch);
}

void disarm_signals() {
  g_armed = 0;
  for (std::size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
  g_wake[0] = g_wake[1] = -1;  // the pipe itself is the terminal's to close
}

// ---- colours ----

short pair_of(canvas::Colour c) { return static_cast<short>(c); }

attr_t attrs_of(const canvas::Style& s, bool grey_is_bold) {
  attr_t a = A_NORMAL;
  if (s.bold || (grey_is_bold && s.fg == canvas::Colour::DarkGrey)) a |= A_BOLD;
  if (s.dim) a |= A_DIM;
  return a;
}

}  // namespace

Key key_from_char(char32_t ch) {
  Key k;
  switch (ch) {
    case 10:
    case 13: k.code = Key::Code::Enter; return k;
    case 27: k.code = Key::Code::Esc; return k;
    case 8:
    case 127: k.code = Key::Code::Backspace; return k;
    case 9: k.code = Key::Code::Other; return k;
    default: break;
  }
  if (ch >= 1 && ch <= 26) {
    k.code = Key::Code::Char;
    k.ch = U'a' + (ch - 1);
    k.ctrl = true;
    return k;
  }
  if (ch < 0x20) return k;
  k.code = Key::Code::Char;
  k.ch = ch;
  return k;
}

struct PickerTerminal::Impl {
  platform::term::RawMode raw;
  bool alt_screen = false;
  SCREEN* screen = nullptr;
  bool grey_is_bold = false;
  std::string saved_locale;
  platform::Fd wake[2];  // read and write ends of the size-change pipe
  bool closed = false;
};

qel::Result<std::unique_ptr<PickerTerminal>, std::string> PickerTerminal::open() {
  std::unique_ptr<PickerTerminal> t(new PickerTerminal());
  t->impl_ = std::make_unique<Impl>();
  Impl& s = *t->impl_;
  auto fail = [&](std::string text) -> qel::Result<std::unique_ptr<PickerTerminal>, std::string> {
    t->close();
    return std::unexpected(std::move(text));
  };
  if (::tcgetattr(STDIN_FILENO, &g_cooked) != 0) return std::unexpected(std::string("stdin: ") + ::strerror(errno));
  arm_signals();
  auto raw = platform::term::RawMode::enable(STDIN_FILENO);
  if (!raw) return fail(raw.error());
  s.raw = std::move(*raw);
  if (!platform::term::write_all(STDOUT_FILENO, kTitle)) return fail(std::string("stdout: ") + ::strerror(errno));
  s.alt_screen = true;
  if (!platform::term::write_all(STDOUT_FILENO, kAltOn)) return fail(std::string("stdout: ") + ::strerror(errno));
  std::fflush(stdout);

  const Curses& c = curses();
  if (!c.error.empty()) return fail(c.error);
  // The frames are UTF-8: draw them under a UTF-8 character type.
  if (const char* cur = ::setlocale(LC_CTYPE, nullptr)) s.saved_locale = cur;
  ::setlocale(LC_CTYPE, "");
  if (std::string_view(::nl_langinfo(CODESET)) != "UTF-8") ::setlocale(LC_CTYPE, "C.UTF-8");
  const char* term = ::getenv("TERM");
  s.screen = c.newterm(nullptr, stdout, stdin);
  if (!s.screen) return fail(std::string("cannot open the terminal of type '") + (term ? term : "") + "'");
  c.set_term(s.screen);
  WINDOW* w = *c.stdscr;
  c.raw();
  c.noecho();
  c.nonl();
  c.keypad(w, TRUE);
  c.set_escdelay(25);
  c.curs_set(0);
  c.wtimeout(w, 0);  // keys are read once poll says there is one (see read_event)
  watch_resize(s.wake);
  if (c.has_colors()) {
    c.start_color();
    c.use_default_colors();
    const int n = *c.colors;
    s.grey_is_bold = n < 16;
    c.init_pair(pair_of(canvas::Colour::DarkGrey), static_cast<short>(n >= 16 ? 8 : COLOR_BLACK), -1);
    c.init_pair(pair_of(canvas::Colour::Green), COLOR_GREEN, -1);
    c.init_pair(pair_of(canvas::Colour::Amber), static_cast<short>(n >= 256 ? 214 : COLOR_YELLOW), -1);
    c.init_pair(pair_of(canvas::Colour::Blue), COLOR_BLUE, -1);
    c.init_pair(pair_of(canvas::Colour::Red), COLOR_RED, -1);
    c.init_pair(pair_of(canvas::Colour::Cyan), COLOR_CYAN, -1);
    c.init_pair(pair_of(canvas::Colour::Yellow), COLOR_YELLOW, -1);
  }
  return t;
}

PickerTerminal::~PickerTerminal() { close(); }

void PickerTerminal::close() {
  if (!impl_ || impl_->closed) return;
  Impl& s = *impl_;
  s.closed = true;
  if (s.screen) {
    const Curses& c = curses();
    c.endwin();
    c.delscreen(s.screen);
    s.screen = nullptr;
  }
  s.raw.disable();
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &g_cooked);
  if (s.alt_screen) (void)platform::term::write_all(STDOUT_FILENO, kRestore);
  else (void)platform::term::write_all(STDOUT_FILENO, "\x1b[?25h");
  std::fflush(stdout);
  if (!s.saved_locale.empty()) ::setlocale(LC_CTYPE, s.saved_locale.c_str());
  disarm_signals();
  s.wake[0].reset();
  s.wake[1].reset();
}

canvas::Canvas PickerTerminal::blank() const {
  const Curses& c = curses();
  WINDOW* w = *c.stdscr;
  return canvas::Canvas(c.getmaxx(w), c.getmaxy(w));
}

qel::Result<void, std::string> PickerTerminal::show(const canvas::Canvas& frame) {
  const Curses& c = curses();
  WINDOW* w = *c.stdscr;
  c.werase(w);
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      const auto& cell = frame.at(x, y);
      if (cell.continuation || cell.glyph == " ") continue;  // blanks are already there
      c.wattr_set(w, attrs_of(cell.style, impl_->grey_is_bold), pair_of(cell.style.fg), nullptr);
      c.wmove(w, y, x);
      const int len = static_cast<int>(cell.glyph.size());
      // Adding at the bottom-right cell would scroll; inserting there does not.
      if (x == frame.width() - 1 && y == frame.height() - 1)
        c.winsnstr(w, cell.glyph.c_str(), len);
      else
        c.waddnstr(w, cell.glyph.c_str(), len);
    }
  }
  c.wattr_set(w, A_NORMAL, 0, nullptr);
  if (c.wrefresh(w) == ERR) return std::unexpected(std::string("terminal write failed"));
  return {};
}

qel::Result<TermEvent, std::string> PickerTerminal::read_event() {
  const Curses& c = curses();
  WINDOW* w = *c.stdscr;
  auto resized = [&]() -> TermEvent {
    g_resized = 0;
    if (auto size = platform::term::window_size()) c.resizeterm(size->rows, size->cols);
    // What the terminal kept of the old frame is unknown: repaint every cell.
    c.clearok(w, TRUE);
    TermEvent ev;
    ev.kind = TermEvent::Kind::Resize;
    return ev;
  };
  for (;;) {
    if (g_resized) return resized();
    wint_t ch = 0;
    int r = c.wget_wch(w, &ch);
    if (r == ERR) {
      // Nothing pending: wait for input or a size change.
      struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
      int n = ::poll(p, g_wake[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno != EINTR) return std::unexpected(std::string("terminal read failed: ") + ::strerror(errno));
      if (n > 0 && (p[1].revents & POLLIN)) {
        char drain[64];
        while (::read(g_wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (n > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p[0].revents & POLLIN))
        return std::unexpected(std::string("terminal read failed: input closed"));
      continue;
    }
    TermEvent ev;
    if (r == KEY_CODE_YES) {
      ev.kind = TermEvent::Kind::Key;
      switch (ch) {
        case KEY_RESIZE:
          // The library's own note of a size change (resizeterm leaves one too).
          c.clearok(w, TRUE);
          ev.kind = TermEvent::Kind::Resize;
          return ev;
        case KEY_UP: ev.key.code = Key::Code::Up; return ev;
        case KEY_DOWN: ev.key.code = Key::Code::Down; return ev;
        case KEY_LEFT: ev.key.code = Key::Code::Left; return ev;
        case KEY_RIGHT: ev.key.code = Key::Code::Right; return ev;
        case KEY_BACKSPACE: ev.key.code = Key::Code::Backspace; return ev;
        case KEY_ENTER: ev.key.code = Key::Code::Enter; return ev;
        default: ev.kind = TermEvent::Kind::Other; return ev;
      }
    }
    ev.kind = TermEvent::Kind::Key;
    ev.key = key_from_char(static_cast<char32_t>(ch));
    return ev;
  }
}

void PickerTerminal::clear() {
  const Curses& c = curses();
  c.clearok(*c.stdscr, TRUE);
}

}  // namespace qel::cli::picker

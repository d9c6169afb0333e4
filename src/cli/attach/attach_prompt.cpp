#include "cli/attach/attach_prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/core/output.hpp"
#include "platform/host.hpp"
#include "platform/term_raw.hpp"
#include "store/context/engine_room.hpp"

namespace qel::cli::rc {

PromptStep edit_prompt_line(std::string line, const KeyEvent& key) {
  if (key.kind != KeyKind::Press) return PromptContinue{std::move(line)};
  switch (key.code) {
    case KeyCode::Backspace:
      if (!line.empty()) line.pop_back();
      return PromptContinue{std::move(line)};
    case KeyCode::Enter:
      if (!line.empty()) return PromptDone{std::move(line)};
      return PromptContinue{std::move(line)};
    case KeyCode::Esc: return PromptCancelled{};
    case KeyCode::Char:
      if (key.ctrl && key.ch == U'c') return PromptCancelled{};
      if (!key.ctrl && !key.alt && key.ch >= U'0' && key.ch <= U'9' && line.size() < kPromptMaxDigits)
        line += static_cast<char>(key.ch);
      return PromptContinue{std::move(line)};
    default: return PromptContinue{std::move(line)};
  }
}

PromptResult prompt_in_raw_mode(std::string_view prompt, int in_fd) {
  auto raw = platform::term::RawMode::enable(in_fd);
  if (!raw) return PromptFailed{"the terminal cannot prompt (raw mode unavailable)"};
  std::string line;
  auto draw = [&] {
    platform::term::write_all(2, "\r\x1b[K" + shown_text(prompt) + line);
  };
  auto finish = [&](PromptResult r) {
    raw->disable();
    platform::term::write_all(2, "\n");
    return r;
  };
  draw();
  char buf[256];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return finish(PromptFailed{"prompt read failed: " + std::string(std::strerror(errno))});
    if (n == 0) return finish(PromptFailed{"prompt read failed: end of input"});
    for (const auto& key : decode_tty_keys(std::string_view(buf, static_cast<std::size_t>(n)))) {
      auto step = edit_prompt_line(std::move(line), key);
      if (auto* c = std::get_if<PromptContinue>(&step)) {
        line = std::move(c->line);
        continue;
      }
      if (auto* d = std::get_if<PromptDone>(&step)) return finish(std::move(*d));
      return finish(PromptCancelled{});
    }
    draw();
  }
}

PromptResult prompt_engine_room_code(std::string_view target) {
  const std::string t(target);
  if (!platform::term::stdin_is_tty())
    return PromptFailed{"'" + t +
                        "' asks for a bring-up code and stdin is not a terminal — pass --code <CODE> (the subnet's "
                        "current member or admin code)"};
  auto er = store::engine_room::load();
  if (!er)
    return PromptFailed{"'" + t +
                        "': this node has no engine room, so there is no code to ask for — run the ceremony first "
                        "(`qel endpoint engine-room <subnet> --adapter <id>`)"};
  std::string label = platform::host::machine_label().value_or("");
  std::string prompt = label.empty()
                           ? "the engine room needs a member or admin code for subnet " + er->home_subnet +
                                 " (Esc cancels): "
                           : "the engine room on " + label + " needs a member or admin code for subnet " +
                                 er->home_subnet + " (Esc cancels): ";
  auto r = prompt_in_raw_mode(prompt);
  if (auto* f = std::get_if<PromptFailed>(&r))
    return PromptFailed{"'" + t + "' asks for a bring-up code and " + f->text + " — pass --code <CODE>"};
  return r;
}

}  // namespace qel::cli::rc

#include "support/tmux.hpp"

#include "platform/clipboard.hpp"
#include "support/wait.hpp"

namespace qel::test {

using namespace std::chrono_literals;

bool Tmux::available() { return platform::run_captured({"tmux", "-V"}, 2000ms).has_value(); }

std::vector<std::string> Tmux::argv(std::vector<std::string> rest) const {
  std::vector<std::string> a = {"tmux", "-L", socket_};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

std::string Tmux::command_line(std::vector<std::string> rest) const {
  std::string line;
  for (const auto& word : argv(std::move(rest))) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (line.empty() ? "" : " ") + quoted + "'";
  }
  return line;
}

std::string Tmux::run(std::vector<std::string> rest) const {
  auto r = platform::run_captured(argv(std::move(rest)), 5000ms);
  return r ? r->out : std::string();
}

void Tmux::new_session(const std::string& command, int cols, int rows) const {
  (void)run({"new-session", "-d", "-s", target, "-x", std::to_string(cols), "-y", std::to_string(rows), command});
}

bool Tmux::renew_session(const std::string& command, int cols, int rows, std::chrono::milliseconds limit) const {
  kill_session();
  return wait_until(
      [&] {
        new_session(command, cols, rows);
        return ("\n" + sessions()).find("\n" + target + "\n") != std::string::npos;
      },
      limit, 100ms);
}

bool Tmux::wait_screen(std::string_view needle, std::chrono::milliseconds limit) const {
  return wait_until([&] { return screen().find(needle) != std::string::npos; }, limit, 100ms);
}

bool Tmux::wait_gone(std::string_view needle, std::chrono::milliseconds limit) const {
  return wait_until([&] { return screen().find(needle) == std::string::npos; }, limit, 100ms);
}

void Tmux::keys(std::vector<std::string> k) const {
  std::vector<std::string> a = {"send-keys", "-t", target};
  a.insert(a.end(), k.begin(), k.end());
  (void)run(std::move(a));
}

}  // namespace qel::test

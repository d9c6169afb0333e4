// A tmux server of a test's own (its own socket), driven as a person at a terminal
// would: a session running a script, keys typed into it, the screen read back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

class Tmux {
 public:
  // `socket` names the server; a test adds its pid so runs side by side never meet.
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { kill_server(); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Whether tmux is installed at all.
  static bool available();

  // `tmux -L <socket> <rest...>` as an argument vector.
  std::vector<std::string> argv(std::vector<std::string> rest) const;
  // The same as one line for a shell, each word quoted: what a pane's script runs to
  // reach this server.
  std::string command_line(std::vector<std::string> rest) const;
  // Runs tmux with `rest`; its standard output, empty when it could not run.
  std::string run(std::vector<std::string> rest) const;

  // The session the helpers below act on.
  std::string target = "t";

  // A detached session `target`, `cols` by `rows`, that runs `command`.
  void new_session(const std::string& command, int cols, int rows) const;
  // `target` anew, running `command`, once the server lists it: killing the last session
  // ends the server, and a session made at once can land on the server as it goes.
  bool renew_session(const std::string& command, int cols, int rows, std::chrono::milliseconds limit) const;
  void kill_session() const { (void)run({"kill-session", "-t", target}); }
  void kill_server() const { (void)run({"kill-server"}); }
  // The names of the server's sessions, one a line.
  std::string sessions() const { return run({"list-sessions", "-F", "#{session_name}"}); }

  std::string screen() const { return run({"capture-pane", "-p", "-t", target}); }
  bool wait_screen(std::string_view needle, std::chrono::milliseconds limit) const;
  bool wait_gone(std::string_view needle, std::chrono::milliseconds limit) const;
  // send-keys to `target`: key names, or `-l` and literal text.
  void keys(std::vector<std::string> k) const;

 private:
  std::string socket_;
};

}  // namespace qel::test

// The human side of a seal ceremony for process-level tests: an operator at an
// endpoint's controls (`qel rc <id>` in a tmux pane, a real pseudo-terminal) who reads
// the overlay and types the subnet's current one-time code. Every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "e2e/e2e_home.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clipboard.hpp"
#include "platform/clock.hpp"
#include "store/trust/subnet.hpp"

namespace qel::e2e::seal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string tool(const std::vector<std::string>& argv) {
  auto r = platform::run_captured(argv, 5000ms);
  return r ? r->out : std::string();
}

// What a command under test must not inherit: the runner's session and tmux.
inline std::vector<std::string> unset_env() {
  auto v = session_vars();
  v.emplace_back("TMUX");
  return v;
}

class Operator {
 public:
  explicit Operator(std::string tag) : socket_("qel-" + std::move(tag) + "-" + std::to_string(::getpid())) {}
  ~Operator() { (void)tool(tmux({"kill-server"})); }
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  static bool available() { return platform::run_captured({"tmux", "-V"}, 2000ms).has_value(); }

  std::vector<std::string> tmux(std::vector<std::string> rest) const {
    std::vector<std::string> a = {"tmux", "-L", socket_};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }
  std::string screen() const { return tool(tmux({"capture-pane", "-p", "-t", "t"})); }
  bool wait_screen(std::string_view needle, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return screen().find(needle) != std::string::npos; }, limit, 100ms);
  }
  void keys(std::vector<std::string> k) const {
    std::vector<std::string> a = {"send-keys", "-t", "t"};
    a.insert(a.end(), k.begin(), k.end());
    (void)tool(tmux(a));
  }
  // `qel rc <id>` in a fresh pane under `env`; its script goes to `scratch`. True once
  // the session's prompt `prompt` shows.
  bool attach(const std::string& id, std::map<std::string, std::string> env, const fs::path& scratch,
              std::string_view prompt) const {
    env["NO_COLOR"] = "1";
    const std::string script = (scratch / ("pane-" + id + ".sh")).string();
    std::ofstream(script) << env_prefix(unset_env(), env) << " '" << QEL_BINARY << "' rc " << id
                          << "\necho \"EXIT=$?\"\nsleep 120\n";
    (void)tool(tmux({"new-session", "-d", "-s", "t", "-x", "120", "-y", "40", "sh '" + script + "'"}));
    return wait_screen(prompt);
  }
  // Types the subnet's current code into the overlay.
  void type_code(const store::Seed& seed) const {
    auto now = platform::clock::now_ms() / 1000;
    keys({"-l", net::totp::current_code(seed, now)});
    keys({"Enter"});
  }

 private:
  std::string socket_;
};

}  // namespace qel::e2e::seal

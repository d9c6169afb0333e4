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
#include "platform/clock.hpp"
#include "store/trust/subnet.hpp"
#include "support/tmux.hpp"

namespace qel::e2e::seal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a command under test must not inherit: the runner's session and tmux.
inline std::vector<std::string> unset_env() {
  auto v = session_vars();
  v.emplace_back("TMUX");
  return v;
}

class Operator : public test::Tmux {
 public:
  explicit Operator(std::string tag) : Tmux("qel-" + std::move(tag) + "-" + std::to_string(::getpid())) {}

  bool wait_screen(std::string_view needle, std::chrono::milliseconds limit = 30s) const {
    return Tmux::wait_screen(needle, limit);
  }

  // `qel rc <id>` in a fresh pane under `env`; its script goes to `scratch`. True once
  // the session's prompt `prompt` shows.
  bool attach(const std::string& id, std::map<std::string, std::string> env, const fs::path& scratch,
              std::string_view prompt) const {
    env["NO_COLOR"] = "1";
    const std::string script = (scratch / ("pane-" + id + ".sh")).string();
    std::ofstream(script) << env_prefix(unset_env(), env) << " '" << QEL_BINARY << "' rc " << id
                          << "\necho \"EXIT=$?\"\nsleep 120\n";
    new_session("sh '" + script + "'", 120, 40);
    return wait_screen(prompt);
  }
  // Types the subnet's current code into the overlay.
  void type_code(const store::Seed& seed) const {
    auto now = platform::clock::now_ms() / 1000;
    keys({"-l", net::totp::current_code(seed, now)});
    keys({"Enter"});
  }
};

}  // namespace qel::e2e::seal

// What the adapter command tests share: a temporary state home, `qel` on PATH, and
// one command run in a work directory with both streams captured.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "store/trust/subnet.hpp"

namespace qel::e2e {

// The repository's own directories, from the fixtures path the build gives.
inline std::filesystem::path repo_root() { return std::filesystem::path(QEL_TEST_FIXTURES) / ".." / ".." / ".."; }

class AdapterHome {
 public:
  explicit AdapterHome(const std::string& prefix) : t(prefix) {
    if (t.made()) std::filesystem::create_directories(work());
  }
  ~AdapterHome() { t.sweep(); }

  std::filesystem::path work() const { return t.root / "work"; }

  // Runs that overlap each take a `scratch` directory of their own for the streams.
  Ran qel(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
          const std::map<std::string, std::string>& extra = {}, const std::filesystem::path& scratch = {}) const {
    auto set = t.env();
    set["NO_COLOR"] = "1";
    const char* path = ::getenv("PATH");
    set["PATH"] = std::filesystem::path(QEL_BINARY).parent_path().string() + ":" + (path ? path : "");
    for (const auto& [k, v] : extra) set[k] = v;
    const std::string prefix = "cd '" + work().string() + "' && " + env_prefix(session_vars(), set);
    if (!scratch.empty()) std::filesystem::create_directories(scratch);
    return shell_run(prefix, args, scratch.empty() ? t.root : scratch, input, "qel");
  }

  // This node holds a subnet of that name, as a made or joined one would leave it.
  void hold_subnet(const std::string& name) const {
    store::SubnetStore held;
    store::SubnetRecord r;
    r.name = name;
    r.seed_hex = store::subnet::seed_hex(store::subnet::new_seed());
    r.created = "1";
    held.subnets.push_back(r);
    std::filesystem::create_directories(t.home / "identity");
    ASSERT_TRUE(store::subnet::save_store_at(t.home / "identity" / "subnet.json", held));
  }

  // Stops the daemon by force and waits until its process is gone: a new broker binds
  // the socket only after the old one has left it.
  void force_stop() const {
    const auto old_daemon = static_cast<pid_t>(std::stol("0" + slurp(t.home / "daemon.pid")));
    ASSERT_EQ(qel({"node", "stop", "--force"}).code, 0);
    ASSERT_TRUE(eventually([&] { return old_daemon <= 0 || ::kill(old_daemon, 0) != 0; }));
  }

  TempHome t;
};

}  // namespace qel::e2e

// What the adapter command tests share: a temporary state home, `qel` on PATH, and
// one command run in a work directory with both streams captured.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"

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

  Ran qel(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
          const std::map<std::string, std::string>& extra = {}) const {
    auto set = t.env();
    set["NO_COLOR"] = "1";
    const char* path = ::getenv("PATH");
    set["PATH"] = std::filesystem::path(QEL_BINARY).parent_path().string() + ":" + (path ? path : "");
    for (const auto& [k, v] : extra) set[k] = v;
    const std::string prefix = "cd '" + work().string() + "' && " + env_prefix(session_vars(), set);
    return shell_run(prefix, args, t.root, input, "qel");
  }

  TempHome t;
};

}  // namespace qel::e2e

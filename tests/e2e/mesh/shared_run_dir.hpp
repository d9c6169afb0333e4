// The runtime directory that this process and every daemon of a test share: through it
// this process reaches each daemon's pipes. This process gets a home of its own beside
// the daemons' ones.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "support/env.hpp"

namespace qel::e2e {

// `root`/run, 0700, with this process pointed at it (and at `root`/self) until `env` ends.
inline std::filesystem::path share_run_dir(const std::filesystem::path& root, test::EnvGuard& env) {
  const auto run = root / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  env.set("XDG_RUNTIME_DIR", run.string());
  env.set("QEL_HOME", (root / "self").string());
  return run;
}

}  // namespace qel::e2e

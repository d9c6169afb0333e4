// Which of a home's processes are its daemons.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/files.hpp"

namespace qel::e2e {

// The daemon processes among `pids`: `node run` and `daemon run` alike.
inline std::vector<pid_t> daemons_of(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    std::string cmd = qel::test::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    auto first = cmd.find('\0');
    if (first == std::string::npos) continue;
    std::string rest = cmd.substr(first + 1);
    if (rest.starts_with(std::string("node\0run\0", 9)) || rest.starts_with(std::string("daemon\0run\0", 11)))
      out.push_back(pid);
  }
  return out;
}

}  // namespace qel::e2e

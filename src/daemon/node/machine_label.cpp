#include "daemon/node/machine_label.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qel::daemon {

namespace {

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

}  // namespace

std::optional<std::string> machine_label_from_env() {
  if (const char* v = std::getenv("COMPUTERNAME")) {
    std::string t = trim(v);
    if (!t.empty()) return t;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string t = trim(host);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

}  // namespace qel::daemon

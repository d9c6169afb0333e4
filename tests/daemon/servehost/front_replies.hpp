// What a test reads off the replies an HTTP front sent on one connection.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace qel::daemon::docshost::front_replies {

// The status lines of every reply in `got`, in order.
inline std::vector<std::string> status_lines(const std::string& got) {
  std::vector<std::string> out;
  static const std::regex line("(^|\n)(HTTP/1\\.1 [0-9]{3})");
  for (auto it = std::sregex_iterator(got.begin(), got.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[2].str());
  return out;
}

}  // namespace qel::daemon::docshost::front_replies

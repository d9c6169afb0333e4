// The blocking HTTP client of the command line: one GET, redirects followed over
// HTTP(S) only, every wait bounded. libcurl is loaded on first use, so the calls
// that never fetch anything do not map it at start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::daemon::http {

struct Response {
  long status = 0;
  std::string body;
};

struct Limits {
  long connect_timeout_s = 30;
  long total_timeout_s = 600;
  std::size_t max_body = std::size_t(512) << 20;
};

// The user agent every request carries: "qel/<version>".
std::string user_agent();

// A GET with no further headers. The error is the client's or the transport's text.
qel::Result<Response, std::string> get(const std::string& url, const Limits& limits = {});

// "404 Not Found"; "<unknown status code>" stands for a missing phrase.
std::string status_text(long status);

}  // namespace qel::daemon::http

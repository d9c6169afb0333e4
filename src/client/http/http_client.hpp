// The blocking HTTP client of the command line: one GET, redirects followed over
// HTTP(S) only, every wait bounded. libcurl is loaded on first use, so the calls
// that never fetch anything do not map it at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::client::http {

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

// Why a GET gave no response: the HTTP client itself is missing or could not be set up,
// or the request failed on its way (the transport's text, a body stopped or too large).
struct HttpError {
  enum class Kind : std::uint8_t { Client, Transfer };
  Kind kind = Kind::Transfer;
  std::string text;
};

// A GET with no further headers.
qel::Result<Response, HttpError> get(const std::string& url, const Limits& limits = {});

// Takes each piece of the final response's body as it arrives, with the status of that
// response; false stops the transfer.
using BodySink = std::function<bool(long status, std::string_view piece)>;
// The error of a transfer that the sink stopped.
inline constexpr std::string_view kStoppedBySink = "stopped by the receiver";
// A GET whose body goes to `body` as it arrives instead of into memory; gives the final
// status. A body-less response never calls the sink.
qel::Result<long, HttpError> get_streamed(const std::string& url, const BodySink& body, const Limits& limits = {});

// "404 Not Found"; "<unknown status code>" stands for a missing phrase.
std::string status_text(long status);

}  // namespace qel::client::http

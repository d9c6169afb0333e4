// The HTTP listener under the docs server. It lives in a module that only the daemon
// loads, so the HTTP and TLS libraries (and the TLS configuration they read at load)
// stay out of every other qel call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qel::daemon::docshost {

struct HttpRequest {
  std::string method;
  std::string path;    // decoded by the library
  std::string target;  // as received: percent-encoded path, then "?" and the query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
};

// The next piece of a streamed body into `piece`: 1 when one was given, 0 at the end,
// -1 when the body failed (the connection is then cut). The listener asks for the next
// piece only once the client has taken the last one, and hands back the same string
// (the last piece in it) so its storage serves again. Never throws.
using BodySource = std::function<int(std::string& piece)>;

struct HttpReply {
  int status = 404;
  // Neither content-type nor content-length: those are `content_type` and `length`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;  // empty: none set
  // The announced length of a body not given in `body` (a HEAD answer, or `stream`).
  std::optional<std::uint64_t> length;
  BodySource stream;  // set: the body comes from here (chunked when `length` is none)
};
using HttpHandler = std::function<HttpReply(const HttpRequest& request)>;

class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // Serves until stopped (the docs listener never is).
  virtual void listen() = 0;
  // Ends listen() from another thread, also one called just after; in-flight
  // requests finish first.
  virtual void stop() = 0;
};

// Binds `host` on `port` (0: the system picks), answering every request through
// `handler`. The listener, with the bound port in `bound`, or null with errno set (0
// when the cause is not a system error). Never throws.
using BindHttp = HttpListener* (*)(const std::string& host, std::uint16_t port, HttpHandler handler, int* bound);
// Serves `fd`, a listening socket the caller bound, which the listener then owns. Null
// when it cannot (errno set). Never throws.
using ServeHttpSocket = HttpListener* (*)(int fd, HttpHandler handler);

// The module's one export returns its table.
struct HttpModule {
  std::uint32_t size;  // sizeof(HttpModule) of the build that made the module
  BindHttp bind;
  ServeHttpSocket serve_socket;
};
using HttpModuleEntry = const HttpModule* (*)();
inline constexpr const char* kHttpModuleSymbol = "qel_http_module";
inline constexpr const char* kHttpModuleFile = "libqel_http.so";  // how the maps name it

// Loads the module once, from the file the executable keeps beside itself.
qel::Result<BindHttp, std::string> http_module();
qel::Result<ServeHttpSocket, std::string> http_socket_entry();

}  // namespace qel::daemon::docshost

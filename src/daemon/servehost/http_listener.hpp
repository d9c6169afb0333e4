// The HTTP listener under the docs server. It lives in a module that only the daemon
// loads, so the HTTP and TLS libraries (and the TLS configuration they read at load)
// stay out of every other qel call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qel::daemon::docshost {

struct HttpReply {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;  // empty: none set
};
using HttpHandler = std::function<HttpReply(const std::string& method, const std::string& path)>;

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

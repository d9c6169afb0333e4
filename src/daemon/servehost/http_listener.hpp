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
  std::string local_addr;  // the address the connection came to, as text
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

// What a listener decides about a connection when it accepts it.
struct PeerAdmission {
  bool admitted = false;
  // The client the connection counts against in the listener's bounds ("uid 1000");
  // empty: its address.
  std::string client;
  // Not admitted: the one line its request is answered with (403), then it is closed.
  std::string refusal;
};
// Asked once per accepted connection; never throws.
using AdmitPeer = std::function<PeerAdmission(int connected_fd)>;

// What a listener serves beyond well-formed HTTP/1.1.
struct FrontRules {
  AdmitPeer admit;  // none: every connection, counted by its address
  // The names a request's Host (or absolute-form authority) may carry, alone or with
  // the listener's port; empty: any host.
  std::vector<std::string> hosts;
};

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
// Serves `fd`, a listening socket the caller bound, which the listener then owns, under
// `rules`. Null when it cannot (errno set). Never throws.
using ServeHttpSocket = HttpListener* (*)(int fd, HttpHandler handler, FrontRules rules);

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

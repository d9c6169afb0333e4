#include "daemon/servehost/serve_docs.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "client/serve_host.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "platform/fd.hpp"
#include "platform/local_socket.hpp"
#include "platform/carried_files.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"

namespace qel::daemon::docshost {

namespace {

// Reads only; every path answers that this build serves nothing over HTTP yet.
HttpReply serve_http(const DocsState& /*state*/, const std::string& method, const std::string& req_path) {
  HttpReply res;
  if (method != "GET" && method != "HEAD") {
    res.status = 405;
    res.headers.emplace_back("allow", "GET, HEAD");
    res.body = "GET only\n";
    return res;
  }
  std::string path = req_path.empty() ? std::string("/") : req_path;
  for (char& c : path)
    if (c == '\n' || c == '\r') c = ' ';
  res.status = 404;
  res.body = "NOT_SERVED: " + path + ": this node does not serve content over HTTP yet\n";
  res.content_type = "text/plain; charset=utf-8";
  return res;
}

}  // namespace

namespace {

qel::Result<void*, std::string> module_handle() {
  static std::once_flag once;
  static qel::Result<void*, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    auto h = platform::carried::open_module(kHttpModuleFile);
    if (!h)
      loaded = std::unexpected("the HTTP module could not be loaded: " + h.error());
    else
      loaded = *h;
  });
  return loaded;
}

qel::Result<const HttpModule*, std::string> table() {
  auto h = module_handle();
  if (!h) return std::unexpected(h.error());
  auto entry = reinterpret_cast<HttpModuleEntry>(::dlsym(*h, kHttpModuleSymbol));
  const HttpModule* m = entry ? entry() : nullptr;
  if (!m || m->size != sizeof(HttpModule)) return std::unexpected(std::string("the HTTP module has no ") + kHttpModuleSymbol);
  return m;
}

// A listening socket on the loopback address of `family` (AF_INET or AF_INET6).
qel::Result<platform::Fd, platform::IoError> listen_loopback(int family, std::uint16_t port) {
  platform::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(platform::last_os_error());
  // No SO_REUSEPORT: a port another daemon holds must fail the bind, not be shared.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 5) != 0)
    return std::unexpected(platform::last_os_error());
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Until a client connects to either socket.
void wait_for_first_client(const platform::Fd& v4, const platform::Fd& v6) {
  pollfd p[2] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}};
  while (::poll(p, v6 ? 2 : 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

qel::Result<BindHttp, std::string> http_module() {
  QEL_TRY(m, table());
  return m->bind;
}

qel::Result<ServeHttpSocket, std::string> http_socket_entry() {
  QEL_TRY(m, table());
  return m->serve_socket;
}

std::string bind_fail_line(std::uint16_t port, const std::string& why) {
  return "DOCS_SERVER_BIND_FAIL: port " + std::to_string(port) + ": " + why +
         " — HTTP serving unavailable this run (daemon continues)";
}

std::uint16_t daemon_docs_port() {
  if (platform::settings::on(platform::settings::Key::TestEphemeralAdvisoryPorts)) return 0;
  return client::docshost::configured_docs_port();
}

qel::Result<std::uint16_t, platform::IoError> start_docs_server(DocsState state, std::uint16_t port) {
  auto v4 = listen_loopback(AF_INET, port);
  if (!v4) return std::unexpected(v4.error());
  const std::uint16_t bound = local_port(v4->get());
  auto v6 = listen_loopback(AF_INET6, bound);
  auto shared = std::make_shared<const DocsState>(std::move(state));
  // Nothing may unwind into the module's frames (it may carry its own C++ runtime).
  HttpHandler handler = [shared](const std::string& method, const std::string& path) noexcept {
    try {
      return serve_http(*shared, method, path);
    } catch (...) {
      HttpReply failed;
      failed.status = 500;
      return failed;
    }
  };
  if (shared->broker) client::docshost::publish_bound_port(bound);
  // The HTTP module, and the libraries under it, load when the first client connects:
  // until then an idle daemon holds only the two sockets and this thread.
  auto started = platform::threads::start_named(
      "qel-docs-server", [v4 = std::move(*v4), v6 = v6 ? std::move(*v6) : platform::Fd(), shared, bound,
                          handler]() mutable {
        try {
          wait_for_first_client(v4, v6);
          auto serve = http_socket_entry();
          if (!serve) {
            proto::oneline::emit(bind_fail_line(bound, serve.error()));
            if (shared->broker) client::docshost::publish_bound_port(0);
            return;
          }
          if (v6) {
            if (HttpListener* l6 = (*serve)(v6.get(), handler)) {
              v6.release();
              std::thread([l6] {
                platform::set_thread_name("qel-docs-server");
                l6->listen();
              }).detach();
            }
          }
          // A served listener lives as long as the process (there is no stop).
          HttpListener* l4 = (*serve)(v4.get(), handler);
          if (!l4) {
            if (shared->broker) client::docshost::publish_bound_port(0);
            return;
          }
          v4.release();
          l4->listen();
          if (shared->broker) client::docshost::publish_bound_port(0);
        } catch (...) {
          // The listener is gone and the port is no longer published.
          if (shared->broker) client::docshost::publish_bound_port(0);
        }
      });
  if (!started) {
    if (shared->broker) client::docshost::publish_bound_port(0);
    return std::unexpected(started.error());
  }
  return bound;
}

}  // namespace qel::daemon::docshost

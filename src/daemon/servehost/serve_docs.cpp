#include "daemon/servehost/serve_docs.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <httplib.h>

#include "client/serve_host.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"

namespace qel::daemon::docshost {

using platform::io_error;
using platform::IoKind;

namespace {

// Reads only; every path answers that this build serves nothing over HTTP yet.
void serve_http(const DocsState& /*state*/, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("allow", "GET, HEAD");
    res.body = "GET only\n";
    return;
  }
  std::string path = req.path.empty() ? std::string("/") : req.path;
  for (char& c : path)
    if (c == '\n' || c == '\r') c = ' ';
  res.status = 404;
  res.set_content("NOT_SERVED: " + path + ": this node does not serve content over HTTP yet\n",
                  "text/plain; charset=utf-8");
}

std::unique_ptr<httplib::Server> make_server(std::shared_ptr<const DocsState> state) {
  auto s = std::make_unique<httplib::Server>();
  s->new_task_queue = [] { return new httplib::ThreadPool(2); };
  // No SO_REUSEPORT: a port another daemon holds must fail the bind, not be shared.
  s->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s->set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
    serve_http(*state, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  return s;
}

}  // namespace

std::uint16_t daemon_docs_port() {
  if (platform::settings::on(platform::settings::Key::TestEphemeralAdvisoryPorts)) return 0;
  return configured_docs_port();
}

qel::Result<std::uint16_t, platform::IoError> start_docs_server(DocsState state, std::uint16_t port) {
  auto report = std::make_shared<std::promise<qel::Result<std::uint16_t, platform::IoError>>>();
  auto reported = report->get_future();
  auto shared = std::make_shared<const DocsState>(std::move(state));
  auto started = platform::threads::start_named("qel-docs-server", [report, shared, port] {
    try {
      // A bound server lives as long as the process (there is no stop); one that
      // failed to bind is freed.
      auto v4_owned = make_server(shared);
      errno = 0;
      int bound = port == 0 ? v4_owned->bind_to_any_port("127.0.0.1")
                            : (v4_owned->bind_to_port("127.0.0.1", port) ? port : -1);
      if (bound <= 0) {
        int err = errno;
        report->set_value(std::unexpected(err ? platform::from_errno(err)
                                              : io_error(IoKind::Other, "could not bind 127.0.0.1:" +
                                                                            std::to_string(port))));
        return;
      }
      auto* v4 = v4_owned.release();
      if (auto v6 = make_server(shared); v6->bind_to_port("::1", bound)) {
        std::thread([v6 = v6.release()] {
          platform::set_thread_name("qel-docs-server");
          v6->listen_after_bind();
        }).detach();
      }
      if (shared->broker) publish_bound_port(static_cast<std::uint16_t>(bound));
      report->set_value(static_cast<std::uint16_t>(bound));
      v4->listen_after_bind();
      if (shared->broker) publish_bound_port(0);
    } catch (...) {
      // Before the report the starter sees the thread die at bind; after it the
      // listener is gone and the port is no longer published.
      if (shared->broker) publish_bound_port(0);
    }
  });
  if (!started) return std::unexpected(started.error());
  try {
    return reported.get();
  } catch (...) {
    return std::unexpected(io_error(IoKind::Other, "docs server thread died at bind"));
  }
}

}  // namespace qel::daemon::docshost

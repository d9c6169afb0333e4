// The HTTP listener module (libqel_http.so): cpp-httplib behind the one entry the
// daemon's listeners look up, whose table binds, or serves a socket the daemon bound.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <httplib.h>

#include "daemon/servehost/http_listener.hpp"

namespace {

using qel::daemon::docshost::HttpHandler;
using qel::daemon::docshost::HttpListener;
using qel::daemon::docshost::HttpModule;

// Takes over a listening socket bound elsewhere, in place of its own bind.
class Server final : public httplib::Server {
 public:
  void adopt(socket_t fd) { svr_sock_ = fd; }
};

class Listener final : public HttpListener {
 public:
  explicit Listener(HttpHandler handler) : handler_(std::move(handler)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    // No SO_REUSEPORT: a port another daemon holds must fail the bind, not be shared.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto reply = handler_(req.method, req.path);
      res.status = reply.status;
      for (auto& [k, v] : reply.headers) res.set_header(k, v);
      if (reply.content_type.empty())
        res.body = std::move(reply.body);
      else
        res.set_content(reply.body, reply.content_type.c_str());
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  void adopt(int fd) { server_.adopt(fd); }
  int bind(const std::string& host, std::uint16_t port) {
    return port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
  }
  void listen() override {
    if (!stop_requested_) server_.listen_after_bind();
    done_ = true;
  }
  // A stop that comes before the accept loop is running waits for it (or for its end),
  // a bounded while: the caller's stop must not be lost to that race.
  void stop() override {
    stop_requested_ = true;
    for (int i = 0; i < 400 && !done_; ++i) {
      if (server_.is_running()) {
        server_.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  HttpHandler handler_;
  Server server_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> done_{false};
};

HttpListener* bind_http(const std::string& host, std::uint16_t port, HttpHandler handler, int* bound) {
  try {
    auto l = std::make_unique<Listener>(std::move(handler));
    errno = 0;
    int got = l->bind(host, port);
    if (got <= 0) return nullptr;
    *bound = got;
    return l.release();
  } catch (...) {
    if (errno == 0) errno = ENOMEM;
    return nullptr;
  }
}

HttpListener* serve_http_socket(int fd, HttpHandler handler) {
  try {
    auto l = std::make_unique<Listener>(std::move(handler));
    l->adopt(fd);
    return l.release();
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::daemon::docshost::HttpModule* qel_http_module() {
  static constexpr qel::daemon::docshost::HttpModule m = {sizeof(qel::daemon::docshost::HttpModule), bind_http,
                                                          serve_http_socket};
  return &m;
}

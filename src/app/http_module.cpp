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
using qel::daemon::docshost::HttpRequest;

// Takes over a listening socket bound elsewhere, in place of its own bind.
class Server final : public httplib::Server {
 public:
  void adopt(socket_t fd) { svr_sock_ = fd; }
};

class Listener final : public HttpListener {
 public:
  explicit Listener(HttpHandler handler) : handler_(std::move(handler)) {
    // Browsers hold several keep-alive connections, and a proxied request waits on its
    // node while others are served.
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    // No SO_REUSEPORT: a port another daemon holds must fail the bind, not be shared.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Requests carry no body this server reads: a bounded one is drained, a larger one
    // refused before it is read.
    server_.set_payload_max_length(std::size_t(64) << 10);
    server_.set_read_timeout(10, 0);
    server_.set_write_timeout(30, 0);
    server_.set_keep_alive_max_count(100);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      HttpRequest in;
      in.method = req.method;
      in.path = req.path;
      in.target = req.target;
      for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
      // The handler answers ranges itself; the library must not cut its body again.
      const_cast<httplib::Request&>(req).ranges.clear();
      auto reply = handler_(in);
      res.status = reply.status;
      for (auto& [k, v] : reply.headers) res.set_header(k, v);
      const char* type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type.c_str();
      if (reply.stream && req.method != "HEAD") {
        auto source = std::make_shared<qel::daemon::docshost::BodySource>(std::move(reply.stream));
        auto provide = [source](std::size_t, httplib::DataSink& sink) {
          std::string piece;
          for (;;) {
            int got = (*source)(piece);
            if (got < 0) return false;
            if (got == 0) {
              sink.done();
              return true;
            }
            if (!piece.empty()) return sink.write(piece.data(), piece.size());
          }
        };
        if (reply.length)
          res.set_content_provider(static_cast<std::size_t>(*reply.length), type,
                                   [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return provide(offset, sink);
                                   });
        else
          res.set_chunked_content_provider(type, provide);
      } else if (reply.length && req.method == "HEAD") {
        if (*reply.length == 0) {
          if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
        } else {
          res.set_content_provider(static_cast<std::size_t>(*reply.length), type,
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        }
      } else if (reply.content_type.empty()) {
        res.body = std::move(reply.body);
      } else {
        res.set_content(reply.body, reply.content_type.c_str());
      }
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

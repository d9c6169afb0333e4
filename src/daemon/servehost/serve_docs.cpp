#include "daemon/servehost/serve_docs.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "client/serve_host.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"

namespace qel::daemon::docshost {

using platform::io_error;
using platform::IoKind;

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

qel::Result<BindHttp, std::string> http_module() {
  static std::once_flag once;
  static qel::Result<BindHttp, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto path = (ec ? std::filesystem::path(".") : exe.parent_path()) / kHttpModuleFile;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      loaded = std::unexpected("the HTTP module " + path.string() + " could not be loaded: " + (why ? why : "unknown"));
      return;
    }
    void* f = ::dlsym(h, kBindHttpSymbol);
    if (!f) {
      loaded = std::unexpected("the HTTP module " + path.string() + " has no " + kBindHttpSymbol);
      return;
    }
    loaded = reinterpret_cast<BindHttp>(f);
  });
  return loaded;
}

std::uint16_t daemon_docs_port() {
  if (platform::settings::on(platform::settings::Key::TestEphemeralAdvisoryPorts)) return 0;
  return configured_docs_port();
}

qel::Result<std::uint16_t, platform::IoError> start_docs_server(DocsState state, std::uint16_t port) {
  auto loaded = http_module();
  if (!loaded) return std::unexpected(io_error(IoKind::Other, loaded.error()));
  BindHttp bind = *loaded;
  auto report = std::make_shared<std::promise<qel::Result<std::uint16_t, platform::IoError>>>();
  auto reported = report->get_future();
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
  auto started = platform::threads::start_named("qel-docs-server", [report, shared, port, bind, handler] {
    try {
      // A bound server lives as long as the process (there is no stop); one that
      // failed to bind is freed.
      int bound = 0;
      std::unique_ptr<HttpListener> v4(bind("127.0.0.1", port, handler, &bound));
      if (!v4) {
        int err = errno;
        report->set_value(std::unexpected(err ? platform::from_errno(err)
                                              : io_error(IoKind::Other, "could not bind 127.0.0.1:" +
                                                                            std::to_string(port))));
        return;
      }
      int bound6 = 0;
      if (auto* v6 = bind("::1", static_cast<std::uint16_t>(bound), handler, &bound6)) {
        std::thread([v6] {
          platform::set_thread_name("qel-docs-server");
          v6->listen();
        }).detach();
      }
      if (shared->broker) publish_bound_port(static_cast<std::uint16_t>(bound));
      report->set_value(static_cast<std::uint16_t>(bound));
      v4.release()->listen();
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

// The code-hosting service's release downloads as a loopback HTTP server: GET of a
// path it was given answers its bytes, every other path 404.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::e2e {

// Serves bodies held in memory over loopback HTTP and records the path of each GET, found or not.
// The constructor binds, starts the listening thread and waits for it; the destructor stops the
// server before joining. Requests run on other threads than the test's calls, so one mutex guards
// both the bodies and the record.
class ReleaseHost {
 public:
  ReleaseHost() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      asked_.push_back(req.path);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding comes before the thread starts, so origin() has its port once construction ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 2000 × 5 ms, about 10 s, for the server to run.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ReleaseHost() {
    server_.stop();
    thread_.join();
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void drop(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
};

}  // namespace qel::e2e

// A seed pipe served by the test process itself, on a thread the server object joins:
// bound before the constructor returns, its listener shut as it goes.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "client/seed_pipe.hpp"
#include "platform/local_socket.hpp"

namespace qel::test {

class SeedServer {
 public:
  using Served = qel::Result<void, platform::IoError>;

  explicit SeedServer(std::string name,
                      std::shared_ptr<client::seedmap::SeedMap> map = std::make_shared<client::seedmap::SeedMap>(),
                      client::seedmap::ServeHandler serve = {}) {
    auto bound = client::seedmap::bind_server(name);
    if (!bound) {
      bind_error_ = bound.error().text;
      return;
    }
    listener_ = std::make_shared<platform::LocalListener>(std::move(*bound));
    auto done = std::make_shared<std::promise<Served>>();
    served_ = done->get_future();
    thread_ = std::thread([l = listener_, map = std::move(map), serve = std::move(serve), done]() mutable {
      done->set_value(client::seedmap::serve(*l, std::move(map), std::move(serve)));
    });
  }
  ~SeedServer() {
    if (listener_) listener_->shutdown();
    if (thread_.joinable()) thread_.join();
  }
  SeedServer(const SeedServer&) = delete;
  SeedServer& operator=(const SeedServer&) = delete;

  bool bound() const { return listener_ != nullptr; }
  const std::string& bind_error() const { return bind_error_; }
  // What the accept loop returned; waits for it (a stop barrier ends it).
  std::future<Served>& served() { return served_; }

 private:
  std::shared_ptr<platform::LocalListener> listener_;
  std::future<Served> served_;
  std::thread thread_;
  std::string bind_error_;
};

}  // namespace qel::test

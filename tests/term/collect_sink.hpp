// A session's output gathered as it comes, for a test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "term/reader.hpp"

namespace qel::term::test {

struct Collect : OutputSink {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  void deliver(std::string_view b) override {
    std::lock_guard g(mu);
    data += b;
    cv.notify_all();
  }
  bool wait_for(const std::string& needle, int ms = 5000) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return data.find(needle) != std::string::npos; });
  }
};

}  // namespace qel::term::test

// An in-process stream pair for the exchange's tests: what one end writes the other
// reads, every write is kept as one frame, and an end that is finished or released
// ends the other's reads.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/seedproof/exchange.hpp"

namespace qel::net::seedproofx::pipes {

using Bytes = std::vector<std::uint8_t>;

struct Direction {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint8_t> data;
  bool finished = false;  // by finish()
  bool released = false;  // the writing end is gone
  std::vector<Bytes> writes;

  std::vector<Bytes> frames() {
    std::lock_guard lock(mu);
    return writes;
  }
  bool was_finished() {
    std::lock_guard lock(mu);
    return finished;
  }
};

class PipeEnd final : public ProofStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override {
    std::lock_guard lock(out_->mu);
    out_->released = true;
    out_->cv.notify_all();
  }

  // Each call notes the label's text at that moment.
  void watch(const StageLabel* label) { label_ = label; }
  std::vector<std::string>* seen = nullptr;

  bool write_all(std::span<const std::uint8_t> bytes, Deadline) override {
    note("w:");
    std::lock_guard lock(out_->mu);
    if (out_->finished) return false;
    out_->data.insert(out_->data.end(), bytes.begin(), bytes.end());
    out_->writes.emplace_back(bytes.begin(), bytes.end());
    out_->cv.notify_all();
    return true;
  }
  bool read_exact(std::span<std::uint8_t> out, Deadline deadline) override {
    note("r:");
    std::unique_lock lock(in_->mu);
    bool ready = in_->cv.wait_until(lock, deadline, [&] {
      return in_->data.size() >= out.size() || in_->finished || in_->released;
    });
    if (!ready || in_->data.size() < out.size()) return false;
    std::copy_n(in_->data.begin(), out.size(), out.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return true;
  }
  void finish() override {
    std::lock_guard lock(out_->mu);
    out_->finished = true;
    out_->cv.notify_all();
  }

 private:
  void note(const char* what) {
    if (label_ != nullptr && seen != nullptr) {
      std::string s = what + label_->get();
      if (seen->empty() || seen->back() != s) seen->push_back(s);
    }
  }

  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
  const StageLabel* label_ = nullptr;
};

struct PipePair {
  std::shared_ptr<Direction> d2a = std::make_shared<Direction>();  // dialer to acceptor
  std::shared_ptr<Direction> a2d = std::make_shared<Direction>();
  std::unique_ptr<PipeEnd> dialer_end = std::make_unique<PipeEnd>(a2d, d2a);
  std::unique_ptr<PipeEnd> acceptor_end = std::make_unique<PipeEnd>(d2a, a2d);
};

}  // namespace qel::net::seedproofx::pipes

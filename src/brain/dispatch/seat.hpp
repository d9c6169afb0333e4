// A held seat of the dispatcher's: what it holds is given back when it goes.
#pragma once

#include <functional>
#include <utility>

namespace qel::brain::dispatch {

class Seat {
 public:
  explicit Seat(std::function<void()> give_back) : back_(std::move(give_back)) {}
  Seat(Seat&& o) noexcept : back_(std::exchange(o.back_, nullptr)) {}
  Seat& operator=(Seat&& o) noexcept {
    if (this != &o) {
      Seat gone(std::move(*this));
      back_ = std::exchange(o.back_, nullptr);
    }
    return *this;
  }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() {
    if (back_) back_();
  }

 private:
  std::function<void()> back_;
};

}  // namespace qel::brain::dispatch

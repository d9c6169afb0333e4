// A multi-producer channel with one receiver, bounded or unbounded.
//
// Producers on the output path only ever offer (`try_send`): a full or closed channel
// is reported at once, never waited on. The receiver drains what is queued and then
// sees the channel closed once every sender is gone.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qel::platform::chan {

enum class SendResult : std::uint8_t { Sent, Full, Closed };

// One waiter woken by whichever of several sources has something: a poke before the
// wait is kept, so none is lost between looking at the sources and waiting.
class Wake {
 public:
  Wake() = default;
  // With a descriptor as well, for a waiter that polls it beside descriptors of its
  // own: it reads ready while a poke is pending.
  struct Pollable {};
  explicit Wake(Pollable) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }

  void poke() {
    {
      std::lock_guard g(mu_);
      // Under the lock, so the descriptor's count and the pending flag go together.
      if (!pending_ && fd_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
      }
      pending_ = true;
    }
    cv_.notify_one();
  }
  // True when poked (the poke is taken), false when the deadline came first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock g(mu_);
    bool poked = cv_.wait_until(g, deadline, [&] { return pending_; });
    clear(g);
    return poked;
  }
  // The descriptor; -1 without one.
  int fd() const { return fd_; }
  // Takes a pending poke without waiting; true when there was one.
  bool take() {
    std::unique_lock g(mu_);
    bool poked = pending_;
    clear(g);
    return poked;
  }

 private:
  void clear(std::unique_lock<std::mutex>&) {
    if (pending_ && fd_ >= 0) {
      std::uint64_t n;
      (void)!::read(fd_, &n, sizeof n);
    }
    pending_ = false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  int fd_ = -1;
};

template <class T>
struct Core {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wake> wake;  // poked on every item and when the last sender goes
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Core<T>> c) : c_(std::move(c)) {
    if (c_) {
      std::lock_guard g(c_->mu);
      ++c_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.c_) {}
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!c_) return;
    bool last;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard g(c_->mu);
      last = --c_->senders == 0;
      if (last) wake = c_->wake;
    }
    if (last) c_->cv.notify_all();
    if (wake) wake->poke();
    c_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(c_); }

  // Offers the item; on Full or Closed the item is left in `item` for the caller.
  SendResult try_send(T& item) {
    if (!c_) return SendResult::Closed;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard g(c_->mu);
      if (!c_->receiver_alive) return SendResult::Closed;
      if (c_->items.size() >= c_->capacity) return SendResult::Full;
      c_->items.push_back(std::move(item));
      wake = c_->wake;
    }
    c_->cv.notify_one();
    if (wake) wake->poke();
    return SendResult::Sent;
  }
  SendResult try_send_value(T item) { return try_send(item); }

  std::size_t queued() const {
    if (!c_) return 0;
    std::lock_guard g(c_->mu);
    return c_->items.size();
  }

 private:
  std::shared_ptr<Core<T>> c_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Core<T>> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    c_ = std::move(o.c_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks for the next item; none once the channel is empty and every sender gone.
  std::optional<T> recv() {
    std::unique_lock g(c_->mu);
    c_->cv.wait(g, [&] { return !c_->items.empty() || c_->senders == 0; });
    if (c_->items.empty()) return std::nullopt;
    T v = std::move(c_->items.front());
    c_->items.pop_front();
    return v;
  }

  // Also pokes `w` on every item and when the channel closes (none: no longer).
  void set_wake(std::shared_ptr<Wake> w) {
    if (!c_) return;
    std::lock_guard g(c_->mu);
    c_->wake = std::move(w);
  }

  enum class Wait : std::uint8_t { Item, Empty, Closed };
  // Waits until the deadline; Empty when nothing came in time.
  Wait recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock g(c_->mu);
    c_->cv.wait_until(g, deadline, [&] { return !c_->items.empty() || c_->senders == 0; });
    if (!c_->items.empty()) {
      out = std::move(c_->items.front());
      c_->items.pop_front();
      return Wait::Item;
    }
    return c_->senders == 0 ? Wait::Closed : Wait::Empty;
  }

  std::optional<T> try_recv() {
    std::lock_guard g(c_->mu);
    if (c_->items.empty()) return std::nullopt;
    T v = std::move(c_->items.front());
    c_->items.pop_front();
    return v;
  }

  // The receiver goes away: later sends see Closed; what was queued is dropped, and
  // its wake is let go, since a sender may keep the channel long after (a descriptor
  // held for no one).
  void close() {
    if (!c_) return;
    std::deque<T> drop;
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard g(c_->mu);
      c_->receiver_alive = false;
      drop.swap(c_->items);
      wake.swap(c_->wake);
    }
    c_.reset();
  }

 private:
  std::shared_ptr<Core<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto c = std::make_shared<Core<T>>();
  c->capacity = capacity;
  return {Sender<T>(c), Receiver<T>(c)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto c = std::make_shared<Core<T>>();
  return {Sender<T>(c), Receiver<T>(c)};
}

}  // namespace qel::platform::chan

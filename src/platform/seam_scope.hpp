// A seam that a layer consults deep inside, where no owner could hand it down (the
// atomic replace every layer calls, the command line's verbs): a value of the layer's
// own type T, default (all empty) until a scope puts one in. The process's entry puts
// its value in force for the process's life; a test puts in the one it needs.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qel::platform {

// Scopes nest and put the previous value back when they end; they are meant for a
// process's entry and for tests, not for threads that come and go.
template <class T>
class SeamScope {
 public:
  explicit SeamScope(T value) : previous_(exchange(std::make_shared<const T>(std::move(value)))) {}
  ~SeamScope() { (void)exchange(std::move(previous_)); }
  SeamScope(const SeamScope&) = delete;
  SeamScope& operator=(const SeamScope&) = delete;

  // The value in force.
  static std::shared_ptr<const T> current() {
    std::lock_guard g(mu());
    return slot();
  }

 private:
  // Never destroyed: detached threads may still read them while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::shared_ptr<const T>& slot() {
    static auto* s = new std::shared_ptr<const T>(std::make_shared<const T>());
    return *s;
  }
  static std::shared_ptr<const T> exchange(std::shared_ptr<const T> s) {
    std::lock_guard g(mu());
    slot().swap(s);
    return s;
  }

  std::shared_ptr<const T> previous_;
};

}  // namespace qel::platform

// Threads with an owner that joins them, whose failure to start is a value, not an
// exception.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"

namespace qel::platform {

namespace threads {

// Kind Other, with the exception's own text.
IoError start_error(const std::exception* e);

// The owner of the threads it starts: each runs with the crew's stop token, `stop()`
// asks them all to end, and the crew joins every one before it is gone (a thread that
// ended is joined when the next one starts, so a long-lived crew holds only live ones).
// What a thread blocks in must wake for the stop: an owner hangs a `std::stop_callback`
// on `token()` that closes the socket or pokes the wake its body waits on.
class Crew {
 public:
  Crew() = default;
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Runs `body()` or `body(stop_token)` on a thread named `name` (empty: unnamed). A
  // thread the system will not give, or a crew already stopping, runs nothing.
  template <class F>
  Result<void, IoError> start(std::string name, F&& body) {
    std::move_only_function<void(std::stop_token)> run;
    if constexpr (std::is_invocable_v<F&, std::stop_token>)
      run = std::forward<F>(body);
    else
      run = [b = std::forward<F>(body)](std::stop_token) mutable { b(); };
    return launch(std::move(name), std::move(run));
  }

  // Asks every thread to end (the stop callbacks on `token()` run once).
  void stop();
  bool stopping() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // Waits for every thread started so far (a crew thread calling it skips itself).
  void join();
  // True once none of its threads runs (a crew thread calling it counts too); false
  // when `bound` passed first.
  bool wait_idle(std::chrono::milliseconds bound);
  std::size_t running() const;

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Shared with the threads, which count themselves out after the crew may be gone.
  struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  Result<void, IoError> launch(std::string name, std::move_only_function<void(std::stop_token)> run);
  void reap_locked();

  mutable std::mutex mu_;
  std::list<Member> members_;
  std::stop_source source_;
  std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

// Accepts peers on `listener` until it is shut down or broken, and serves each on a
// thread of `crew` named `name`; a peer that gets no thread is dropped and accepting
// goes on. The crew's stop cuts every live connection (its stream shut both ways, as
// its peer's hang-up would), so the owner's join ends them all. Returns the error
// that ended accepting.
using ServeConn = std::function<void(LocalStream, std::stop_token)>;
IoError serve_each(const LocalListener& listener, Crew& crew, const std::string& name, const ServeConn& serve);
// The same with a crew of its own: a stop on `stop` shuts the listener, and before
// it returns the live connections are cut and their threads joined.
IoError serve_each(LocalListener& listener, std::stop_token stop, const std::string& name, const ServeConn& serve);

// The crew of threads that serve the whole process (the QUIC runtime, the watch hub,
// connection workers with no narrower owner). Stopped and joined by `ProcessEnd` at the
// end of a `main` that returns.
Crew& process_crew();

// Held by a `main` that returns: on the way out the process crew is stopped and each of
// its threads joined, before any static is destroyed.
struct ProcessEnd {
  ~ProcessEnd();
};

// Asleep until `flag` is raised and its raiser wakes it (the raiser notifies, so it must
// not be gone by then).
void await_flag(const std::atomic<bool>& flag);

// Asleep until a stop is requested on `stop`.
void await_stop(std::stop_token stop);

// Asleep for `d`, or until a stop is requested on `stop`, whichever comes first: a
// loop's pause that does not wake to look at its flag. False when stopped.
bool nap(std::stop_token stop, std::chrono::nanoseconds d);

// Work begun now on a thread of its own, whose result the starter takes when it gets
// there.
template <class T>
class Early {
 public:
  // A thread the system will not give begins nothing: `started` is false.
  template <class F>
  Early(const char* name, F&& work) : Early(name, std::forward<F>(work), [] {}) {}
  // `then` runs on the thread once the result is handed over: work the starter need not
  // wait for to take the result, only before it lets the Early go.
  template <class F, class G>
  Early(const char* name, F&& work, G&& then) : state_(std::make_shared<State>()) {
    try {
      thread_ = std::thread([s = state_, name, work = std::forward<F>(work), then = std::forward<G>(then)]() mutable {
        set_thread_name(name);
        try {
          s->value.emplace(work());
        } catch (...) {
          // Out of memory: the result stays empty and the taker does the work itself.
        }
        s->done.store(true, std::memory_order_release);
        s->done.notify_all();
        try {
          then();
        } catch (...) {
        }
      });
    } catch (...) {
      state_.reset();
    }
  }
  ~Early() {
    if (!state_) return;
    if (thread_.joinable()) thread_.join();
    state_->value.reset();  // released here, not on the thread while the process moves on
  }
  Early(const Early&) = delete;
  Early& operator=(const Early&) = delete;

  bool started() const { return state_ != nullptr; }
  // The work's result, once it is through; empty when it did not start or did not finish.
  std::optional<T>& take() {
    wait();
    return state_ ? state_->value : none_;
  }

 private:
  // Shared with the thread, which still notifies, and may be in `then`, once the starter
  // has the result.
  struct State {
    std::optional<T> value;
    std::atomic<bool> done{false};
  };
  void wait() {
    if (state_) await_flag(state_->done);
  }
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::optional<T> none_;
};

}  // namespace threads

}  // namespace qel::platform

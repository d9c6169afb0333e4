#include "platform/threads.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace qel::platform::threads {

void await_flag(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) flag.wait(false, std::memory_order_acquire);
}

void await_stop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  (void)cv.wait(lk, stop, [] { return false; });
}

bool nap(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Crew::~Crew() {
  stop();
  join();
  // Left only when the crew's last owner lets it go on one of the crew's own threads:
  // that thread is ending, and cannot join itself.
  for (auto& m : members_)
    if (m.thread.joinable()) m.thread.detach();
}

Result<void, IoError> Crew::launch(std::string name, std::move_only_function<void(std::stop_token)> run) {
  std::lock_guard g(mu_);
  reap_locked();
  if (source_.stop_requested()) return std::unexpected(io_error(IoKind::Other, "the thread's owner is stopping"));
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto tally = tally_;
  {
    std::lock_guard t(tally->mu);
    ++tally->running;
  }
  auto count_out = [tally] {
    {
      std::lock_guard t(tally->mu);
      --tally->running;
    }
    tally->cv.notify_all();
  };
  try {
    auto token = source_.get_token();
    auto body = [name = std::move(name), run = std::move(run), token, done, count_out]() mutable {
      if (!name.empty()) set_thread_name(name);
      try {
        run(token);
      } catch (...) {
        // A body's failure ends its thread, not the process.
      }
      run = nullptr;  // what it holds goes before its owner learns it ended
      count_out();
      done->store(true, std::memory_order_release);
      done->notify_all();
    };
    members_.push_back(Member{std::thread(std::move(body)), done});
  } catch (const std::exception& e) {
    count_out();
    return std::unexpected(start_error(&e));
  } catch (...) {
    count_out();
    return std::unexpected(start_error(nullptr));
  }
  return {};
}

void Crew::reap_locked() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
}

void Crew::stop() { source_.request_stop(); }

void Crew::join() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    // Waits on the flags, not the threads, so two joiners never join one thread.
    std::vector<std::shared_ptr<std::atomic<bool>>> live;
    {
      std::lock_guard g(mu_);
      reap_locked();
      for (auto& m : members_)
        if (m.thread.get_id() != self) live.push_back(m.done);
    }
    if (live.empty()) return;
    for (auto& d : live) await_flag(*d);
  }
}

bool Crew::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock t(tally_->mu);
  return tally_->cv.wait_for(t, bound, [this] { return tally_->running == 0; });
}

std::size_t Crew::running() const {
  std::lock_guard t(tally_->mu);
  return tally_->running;
}

IoError serve_each(const LocalListener& listener, Crew& crew, const std::string& name, const ServeConn& serve) {
  for (;;) {
    auto s = listener.accept();
    if (!s) return s.error();
    // No thread for it: the connection is dropped and accepting goes on.
    (void)crew.start(name, [serve, stream = std::move(*s)](std::stop_token stop) mutable {
      // The stop ends the connection as its peer's hang-up would.
      std::stop_callback cut(stop, [held = stream] { held.shutdown_both(); });
      serve(std::move(stream), stop);
    });
  }
}

IoError serve_each(LocalListener& listener, std::stop_token stop, const std::string& name, const ServeConn& serve) {
  std::stop_callback end(stop, [&listener] { listener.shutdown(); });
  // Cuts and joins the connections as the loop returns.
  Crew connections;
  return serve_each(listener, connections, name, serve);
}

Crew& process_crew() {
  static auto* crew = new Crew;  // joined by ProcessEnd, never destroyed: statics may still name it
  return *crew;
}

ProcessEnd::~ProcessEnd() {
  process_crew().stop();
  process_crew().join();
}

IoError start_error(const std::exception* e) {
  return io_error(IoKind::Other, e ? e->what() : "the thread could not start");
}

}  // namespace qel::platform::threads

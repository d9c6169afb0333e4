#include "daemon/broker/bounded_conn.hpp"

#include <poll.h>

#include <cstdlib>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "client/ipc.hpp"
#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"

namespace qel::daemon {

using platform::IoError;
using platform::IoKind;
using Clock = std::chrono::steady_clock;

namespace broker {

std::chrono::milliseconds write_deadline() {
  auto ms = platform::settings::decimal(platform::settings::Key::BrainWriteDeadlineMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace broker

namespace conn {

void log_line(std::string_view message) { proto::oneline::emit(message); }

std::uint64_t mono_ms() {
  static const Clock::time_point origin = Clock::now();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin).count());
}

namespace {
std::string stamp() {
  return "wall_ms=" + std::to_string(platform::clock::now_ms()) + " mono_ms=" + std::to_string(mono_ms());
}

struct Summary {
  std::mutex mu;
  std::uint64_t starts = 0, closes = 0;
  Clock::time_point since = Clock::now();
};
Summary& summary() {
  static Summary s;
  return s;
}
void count(bool start) {
  auto& s = summary();
  std::unique_lock g(s.mu);
  auto& c = start ? s.starts : s.closes;
  if (c != UINT64_MAX) ++c;
  auto now = Clock::now();
  if (now - s.since >= std::chrono::seconds(60)) {
    auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.since).count();
    auto starts = std::exchange(s.starts, 0), closes = std::exchange(s.closes, 0);
    s.since = now;
    g.unlock();
    log_line("CONN_LIFECYCLE_SUMMARY: scope=broker-ipc " + stamp() + " interval_ms=" + std::to_string(interval) +
             " starts=" + std::to_string(starts) + " closes=" + std::to_string(closes));
  }
}
std::atomic<std::uint64_t> next_id{0};
}  // namespace
}  // namespace conn

namespace {
constexpr const char* kPoisoned = "broker conn poisoned (bounded write retired the physical connection)";
constexpr const char* kExceeded = "broker conn write exceeded its bound (conn poisoned + aborted)";
}  // namespace

// One "conn-watchdog" thread for every connection: it sleeps until the earliest
// deadline of the writes in flight, retires a connection whose write passed it, and
// retires it again every 100 ms until that write gives up. An idle connection costs
// it nothing; a connection held a thread of its own for its whole life.
class WriteWatch {
 public:
  // None when its thread could not be started: writes are then bounded only by the
  // wait for the gate.
  static WriteWatch* get();

  void arm(const std::shared_ptr<BoundedConn::State>& s, Clock::time_point deadline);
  // Ends the watch of the connection's write; whether its deadline had passed.
  bool disarm(const BoundedConn::State* s);

 private:
  struct Entry {
    const BoundedConn::State* key;
    std::weak_ptr<BoundedConn::State> state;
    Clock::time_point when;
    bool fired = false;
  };
  void loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> armed_;
  std::optional<Clock::time_point> wake_at_;  // what the thread sleeps until; none: until woken
};

struct BoundedConn::State : std::enable_shared_from_this<BoundedConn::State> {
  std::chrono::milliseconds bound;
  std::uint64_t id;
  platform::LocalStream raw;  // for cancelling from any thread

  mutable std::mutex trail_mu;
  std::string trail;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_write;  // under fw_mu

  std::mutex state_mu;
  std::optional<platform::LocalStream> gate;
  std::condition_variable gate_cv;

  WriteWatch* watch = nullptr;

  std::mutex retired_mu;
  std::optional<platform::LocalStream> retired_slot;
  std::atomic<bool> retired{false}, exceeded{false}, disconnected{false};
  BoundedConn::Deliver deliver;  // set: a connection inside this process

  std::string label() const {
    std::string t;
    {
      std::lock_guard g(trail_mu);
      t = trail.empty() ? "role=unattributed" : trail;
    }
    std::string out = "conn=" + std::to_string(id) + " " + t + " " + conn::stamp();
    auto fw = first_write_snapshot();
    if (fw)
      out += " first_write_wall_ms=" + std::to_string(fw->first) + " first_write_mono_ms=" + std::to_string(fw->second);
    else
      out += " first_write=none";
    return out;
  }
  mutable std::mutex fw_mu;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_write_snapshot() const {
    std::lock_guard g(fw_mu);
    return first_write;
  }

  void cancel_io() { raw.shutdown_both(); }

  void disconnect_once() {
    if (!disconnected.exchange(true)) raw.shutdown_both();
  }

  void retire(const IoError* err, bool given_up = false) {
    if (!retired.exchange(true)) {
      if (given_up) {
        conn::log_line("CONN_WRITE_RETIRED: " + label() +
                       " — a write waiting for its reader was given up (its stream ended here); physical broker "
                       "conn retired, never reused");
      } else if (exceeded.load()) {
        conn::log_line("CONN_WRITE_POISONED: " + label() + " — physical broker conn retired: a write exceeded its " +
                       std::to_string(bound.count()) +
                       "ms bound; in-flight I/O aborted, conn never reused");
      } else {
        std::string failure = err ? std::string(platform::kind_name(err->kind)) + ": " + err->text : "write failed";
        conn::log_line("CONN_WRITE_RETIRED: " + label() + " — organic write failure (" + failure +
                       "); physical broker conn poisoned + retired, never reused (same retire behavior as "
                       "POISONED — only the failure class differs)");
      }
    }
    cancel_io();
    gate_cv.notify_all();
  }

  qel::Result<WriteOutcome, IoError> deliver_inproc(const wire::Envelope& env,
                                                      const std::atomic<std::uint64_t>* generation,
                                                      std::uint64_t expected);

  // Shared body of write and write_if_current; nullopt generation means plain write. A
  // patient write is bounded only in its wait for the gate.
  qel::Result<WriteOutcome, IoError> do_write(const wire::Envelope& env,
                                                const std::atomic<std::uint64_t>* generation,
                                                std::uint64_t expected, bool patient = false) {
    if (deliver) return deliver_inproc(env, generation, expected);
    auto deadline = Clock::now() + bound;
    std::unique_lock g(state_mu);
    for (;;) {
      if (retired.load()) return std::unexpected(platform::io_error(IoKind::BrokenPipe, kPoisoned));
      if (gate) {
        if (generation && generation->load() != expected) return WriteOutcome::Skipped;
        break;
      }
      if (Clock::now() < deadline) {
        gate_cv.wait_until(g, deadline);
        continue;
      }
      exceeded.store(true);
      g.unlock();
      retire(nullptr);
      return std::unexpected(platform::io_error(IoKind::TimedOut, kExceeded));
    }
    bool first = false;
    {
      std::lock_guard f(fw_mu);
      if (!first_write) {
        first_write = std::make_pair(platform::clock::now_ms(), conn::mono_ms());
        first = true;
      }
    }
    if (first) conn::count(true);
    platform::LocalStream half = std::move(*gate);
    gate.reset();
    const bool watched = watch && !patient;
    if (watched) watch->arm(shared_from_this(), deadline);
    g.unlock();

    auto r = client::ipc::write_envelope(half, env);

    // A write that outlived its bound stays retired even when it got through late.
    if (watched && watch->disarm(this)) {
      exceeded.store(true);
      retire(nullptr);
    }
    g.lock();
    if (!r || retired.load()) {
      g.unlock();
      retire(r ? nullptr : &r.error());
      disconnect_once();
      {
        std::lock_guard rs(retired_mu);
        retired_slot = std::move(half);
      }
      gate_cv.notify_all();
      if (exceeded.load()) return std::unexpected(platform::io_error(IoKind::TimedOut, kExceeded));
      if (!r) return std::unexpected(r.error());
      return std::unexpected(platform::io_error(IoKind::BrokenPipe, kPoisoned));
    }
    gate = std::move(half);
    g.unlock();
    gate_cv.notify_all();
    return WriteOutcome::Written;
  }
};

qel::Result<BoundedConn::WriteOutcome, IoError> BoundedConn::State::deliver_inproc(
    const wire::Envelope& env, const std::atomic<std::uint64_t>* generation, std::uint64_t expected) {
  if (retired.load()) return std::unexpected(platform::io_error(IoKind::BrokenPipe, kPoisoned));
  if (generation && generation->load() != expected) return WriteOutcome::Skipped;
  {
    std::lock_guard f(fw_mu);
    if (!first_write) first_write = std::make_pair(platform::clock::now_ms(), conn::mono_ms());
  }
  auto r = deliver(env);
  if (!r) {
    retire(&r.error());
    return std::unexpected(r.error());
  }
  return WriteOutcome::Written;
}

std::shared_ptr<BoundedConn> BoundedConn::make_inproc(Deliver deliver, std::chrono::milliseconds bound) {
  auto s = std::make_shared<State>();
  s->bound = bound;
  s->id = ++conn::next_id;
  s->deliver = std::move(deliver);
  return std::shared_ptr<BoundedConn>(new BoundedConn(s));
}

std::shared_ptr<BoundedConn> BoundedConn::make(platform::LocalStream half, std::chrono::milliseconds bound) {
  auto s = std::make_shared<State>();
  s->bound = bound;
  s->id = ++conn::next_id;
  s->raw = half;
  s->gate = std::move(half);
  s->watch = WriteWatch::get();
  return std::shared_ptr<BoundedConn>(new BoundedConn(s));
}

WriteWatch* WriteWatch::get() {
  static WriteWatch* const watch = []() -> WriteWatch* {
    auto* w = new WriteWatch();  // never freed: a connection may still arm it after its thread is joined
    if (!platform::threads::process_crew().start("conn-watchdog", [w](std::stop_token stop) { w->loop(stop); })) {
      delete w;
      return nullptr;
    }
    return w;
  }();
  return watch;
}

void WriteWatch::arm(const std::shared_ptr<BoundedConn::State>& s, Clock::time_point deadline) {
  std::lock_guard g(mu_);
  armed_.push_back(Entry{s.get(), s, deadline});
  // The thread sleeps until an earlier deadline already; it need not wake for this one.
  if (!wake_at_ || deadline < *wake_at_) cv_.notify_one();
}

bool WriteWatch::disarm(const BoundedConn::State* s) {
  std::lock_guard g(mu_);
  for (auto it = armed_.begin(); it != armed_.end(); ++it)
    if (it->key == s) {
      bool fired = it->fired;
      *it = std::move(armed_.back());
      armed_.pop_back();
      return fired;
    }
  return false;
}

void WriteWatch::loop(std::stop_token stop) {
  // Before the lock: a stop already asked runs this at once.
  std::stop_callback wake(stop, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock g(mu_);
  std::vector<std::shared_ptr<BoundedConn::State>> due;
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& e : armed_) {
      if (e.when <= now) {
        if (auto s = e.state.lock()) due.push_back(std::move(s));
        e.fired = true;
        e.when = now + std::chrono::milliseconds(100);
      }
      if (!next || e.when < *next) next = e.when;
    }
    if (!due.empty()) {
      // Retiring logs and shuts the socket down: never under the watch's lock.
      g.unlock();
      for (auto& s : due) {
        s->exceeded.store(true);
        s->retire(nullptr);
      }
      due.clear();
      g.lock();
      continue;
    }
    wake_at_ = next;
    if (next)
      cv_.wait_until(g, *next);
    else
      cv_.wait(g);
    wake_at_.reset();
  }
}

BoundedConn::BoundedConn(std::shared_ptr<State> s) : s_(std::move(s)) {}

BoundedConn::~BoundedConn() {
  if (s_->retired.load())
    log_lifecycle("transport-close");
  else if (!s_->deliver)  // the pipe connections' count: one inside the process is none of them
    conn::count(false);
}

qel::Result<void, IoError> BoundedConn::write(const wire::Envelope& env) {
  auto r = s_->do_write(env, nullptr, 0);
  if (!r) return std::unexpected(r.error());
  return {};
}

qel::Result<void, IoError> BoundedConn::write_patiently(const wire::Envelope& env) {
  auto r = s_->do_write(env, nullptr, 0, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

void BoundedConn::give_up() { s_->retire(nullptr, true); }

qel::Result<BoundedConn::WriteOutcome, IoError> BoundedConn::write_if_current(
    const wire::Envelope& env, const std::atomic<std::uint64_t>& generation, std::uint64_t expected) {
  return s_->do_write(env, &generation, expected);
}

void BoundedConn::note_trail(std::string_view note) {
  std::lock_guard g(s_->trail_mu);
  static constexpr std::string_view kEllipsis = "\u2026";
  auto& t = s_->trail;
  if (t.size() >= kEllipsis.size() && std::string_view(t).substr(t.size() - kEllipsis.size()) == kEllipsis) return;
  if (t.size() + note.size() >= 240) {
    t += kEllipsis;
    return;
  }
  if (!t.empty()) t += ' ';
  t += note;
}

std::string BoundedConn::label() const { return s_->label(); }

void BoundedConn::log_lifecycle(std::string_view event, std::optional<std::string_view> detail) const {
  std::string line = "CONN_LIFECYCLE: " + label() + " event=" + std::string(event);
  if (detail) line += " " + std::string(*detail);
  conn::log_line(line);
}

std::uint64_t BoundedConn::id() const { return s_->id; }
bool BoundedConn::retired() const { return s_->retired.load(); }
bool BoundedConn::hung_up() const {
  if (s_->deliver || s_->raw.fd() < 0) return false;
  pollfd p{s_->raw.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
std::chrono::milliseconds BoundedConn::bound() const { return s_->bound; }

}  // namespace qel::daemon

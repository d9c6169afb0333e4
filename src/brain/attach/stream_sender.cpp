#include "brain/attach/stream_sender.hpp"

#include <utility>

#include "client/brain_requests.hpp"

namespace qel::brain::attach {

using platform::IoError;
using Clock = std::chrono::steady_clock;

namespace {

// A send that comes within this of the last one is taken for part of a flood.
constexpr auto kFloodGap = std::chrono::milliseconds(1);
// The most a caller waits for room: the local broker reads each send within its own
// write bound, so this passes only when it no longer reads at all.
constexpr auto kRoomWait = std::chrono::seconds(60);

}  // namespace

StreamSender::StreamSender(client::BrokerClient conn, std::uint64_t stream_id)
    : conn_(std::move(conn)), stream_id_(stream_id) {}

StreamSender::~StreamSender() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

qel::Result<void, IoError> StreamSender::send_now(std::string_view bytes, bool finish) {
  auto r = client::net_stream_send(conn_, stream_id_, bytes, 0, std::nullopt, finish);
  if (!r) return std::unexpected(r.error());
  return {};
}

qel::Result<void, IoError> StreamSender::send(std::string_view bytes, bool finish) {
  std::unique_lock g(mu_);
  if (failed_) return std::unexpected(*failed_);
  // The caller sends, the lock let go meanwhile; the next one waits for it to finish.
  auto send_here = [&](std::string_view what, bool last) {
    busy_ = true;
    g.unlock();
    auto r = send_now(what, last);
    g.lock();
    busy_ = false;
    last_done_ = Clock::now();
    if (!r) failed_ = r.error();
    cv_.notify_all();
    return r;
  };
  const bool flooding = busy_ || !waiting_.empty() || Clock::now() - last_done_ < kFloodGap;
  if (!flooding) return send_here(bytes, finish);
  if (!thread_.joinable()) {
    bool started = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      started = false;
    }
    if (!started) {
      // No thread: the caller sends, after whatever is going out now.
      cv_.wait(g, [&] { return !busy_; });
      std::string all = std::move(waiting_);
      waiting_.clear();
      all.append(bytes);
      return send_here(all, finish || finish_);
    }
  }
  if (!cv_.wait_for(g, kRoomWait, [&] { return failed_ || waiting_.size() < kBatch; }))
    return std::unexpected(platform::io_error(platform::IoKind::TimedOut, "attach stream send: no room within 60 s"));
  if (failed_) return std::unexpected(*failed_);
  waiting_.append(bytes);
  finish_ = finish_ || finish;
  cv_.notify_all();
  if (!finish) return {};
  // The end goes last: the caller returns once it has.
  cv_.wait(g, [&] { return failed_ || (waiting_.empty() && !busy_ && !finish_); });
  if (failed_) return std::unexpected(*failed_);
  return {};
}

void StreamSender::run() {
  std::unique_lock g(mu_);
  for (;;) {
    cv_.wait(g, [&] { return stop_ || (!busy_ && (!waiting_.empty() || finish_)); });
    if (busy_ || (waiting_.empty() && !finish_)) return;  // stopping with nothing left to send
    busy_ = true;
    std::string batch = std::move(waiting_);
    waiting_.clear();
    const bool finish = std::exchange(finish_, false);
    g.unlock();
    auto r = failed_ ? qel::Result<void, IoError>{} : send_now(batch, finish);
    g.lock();
    busy_ = false;
    last_done_ = Clock::now();
    if (!r) failed_ = r.error();
    cv_.notify_all();
  }
}

}  // namespace qel::brain::attach

#include "term/reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/fd.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "platform/watch_hub.hpp"

namespace qel::term::reader {

void CursorFilter::flush_held(std::string& out) {
  static constexpr char kReq[4] = {'\x1b', '[', '6', 'n'};
  out.append(kReq, static_cast<std::size_t>(count_));
  count_ = 0;
}

std::string cursor_report(const CursorSource* src) {
  if (!src) return "\x1b[1;1R";
  auto [row, col] = const_cast<CursorSource*>(src)->cursor_position();
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R";
}

namespace {

// Cursor reports the terminal could not take at once, written in order by a thread
// that runs only while some wait: the reading thread serves every session and must
// never wait on one terminal's input.
struct ReportQueue {
  std::mutex mu;
  std::deque<std::string> pending;
  bool running = false;
};

void write_report_blocking(PtyWriter& w, std::string_view report) {
  std::lock_guard g(w.mu);
  if (w.poisoned) return;
  (void)pty::write_all(w.fd.get(), report);
}

// As write_report_blocking, but a poke on `wake` ends the wait for room: false then.
bool write_report_until_woken(PtyWriter& w, std::string_view report, int wake) {
  std::lock_guard g(w.mu);
  if (w.poisoned) return true;
  const int fd = w.fd.get();
  std::size_t done = 0;
  while (done < report.size()) {
    ssize_t n = ::write(fd, report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A hung-up terminal answers the poll, and the write that follows says why.
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) > 0 && p[1].revents) return false;
      continue;
    }
    if (n <= 0) return true;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The end of the process stops it, with what was still queued left unwritten.
void drain_reports(const std::shared_ptr<PtyWriter>& w, const std::shared_ptr<ReportQueue>& q, std::stop_token stop) {
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback woken(stop, [&wake] {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  for (;;) {
    std::string next;
    {
      std::lock_guard g(q->mu);
      if (q->pending.empty() || stop.stop_requested()) {
        q->running = false;
        return;
      }
      next = std::move(q->pending.front());
      q->pending.pop_front();
    }
    if (!write_report_until_woken(*w, next, wake.get())) {
      std::lock_guard g(q->mu);
      q->running = false;
      return;
    }
  }
}

// Writes what the terminal takes now; the rest (all of it when another writer holds
// the input side) is queued behind any report already waiting.
void write_report(const std::shared_ptr<PtyWriter>& w, const std::shared_ptr<ReportQueue>& q, std::string report) {
  std::lock_guard g(q->mu);
  if (!q->running) {
    std::unique_lock wg(w->mu, std::try_to_lock);
    if (wg.owns_lock()) {
      if (w->poisoned) return;
      std::size_t done = 0;
      while (done < report.size()) {
        ssize_t n = ::write(w->fd.get(), report.data() + done, report.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
      if (done == report.size()) return;
      report.erase(0, done);
    }
  }
  q->pending.push_back(std::move(report));
  if (q->running) return;
  q->running = true;
  auto run = [w, q](std::stop_token stop) { drain_reports(w, q, stop); };
  if (!platform::threads::process_crew().start("", run)) {
    // Without a thread the report still goes, late: this one waits for it.
    q->running = false;
    auto left = std::move(q->pending);
    q->pending.clear();
    for (auto& r : left) write_report_blocking(*w, r);
  }
}

// One session's output, read on the watch hub's thread whenever there is some.
struct HubReader {
  std::shared_ptr<PtyWriter> writer;
  std::shared_ptr<OutputSink> sink;
  std::shared_ptr<CursorSource> cursor;
  std::shared_ptr<ReaderShared> shared;
  std::shared_ptr<ReportQueue> reports = std::make_shared<ReportQueue>();
  CursorFilter filter;

  void flush(std::string& o) {
    if (o.empty()) return;
    sink->deliver(o);
    shared->delivered += o.size();
    o.clear();
  }

  bool finish(std::string& out) {
    filter.flush_held(out);
    flush(out);
    return false;
  }

  bool on_readable(int fd) {
    constexpr std::size_t kBuf = 8192;
    // A few reads per wake, so that a flooding session leaves the others their turn.
    constexpr int kReadsPerWake = 4;
    // One buffer for every session, on the one thread that reads them.
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kBuf);
    std::string out;
    auto flush_out = [this](std::string& o) { flush(o); };
    auto answer = [this] {
      write_report(writer, reports, cursor_report(cursor.get()));
      shared->cursor_answers += 1;
    };
    for (int reads = 0; reads < kReadsPerWake;) {
      if (shared->stop.load()) return finish(out);
      ssize_t n = ::read(fd, buf.get(), kBuf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return finish(out);  // EIO: the terminal's last holder has gone
      }
      if (n == 0) return finish(out);
      ++reads;
      filter.filter_chunk(std::string_view(buf.get(), static_cast<std::size_t>(n)), out, flush_out, answer);
      flush(out);
    }
    return true;
  }
};

}  // namespace

qel::Result<ReaderHandle, SurfaceError> start_reader(PtySurface& s, std::shared_ptr<OutputSink> sink,
                                                       std::shared_ptr<CursorSource> cursor) {
  auto source = pty::take_reader(s);
  if (!source) return std::unexpected(source.error());
  auto shared = std::make_shared<ReaderShared>();
  auto reader = std::make_shared<HubReader>();
  reader->writer = s.writer;
  reader->sink = std::move(sink);
  reader->cursor = std::move(cursor);
  reader->shared = shared;
  auto watched = platform::watch_hub::on_readable(std::move(*source), [reader](int fd) { return reader->on_readable(fd); });
  if (!watched) return std::unexpected(SurfaceError{SurfaceError::Kind::Io, {}, std::move(watched.error())});
  return ReaderHandle{shared};
}

}  // namespace qel::term::reader

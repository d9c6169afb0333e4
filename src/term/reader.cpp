#include "term/reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/result.hpp"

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

void write_report(PtyWriter& w, const std::string& report) {
  std::lock_guard g(w.mu);
  if (w.poisoned) return;
  std::size_t done = 0;
  while (done < report.size()) {
    ssize_t n = ::write(w.fd.get(), report.data() + done, report.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void run_reader(platform::Fd source, std::shared_ptr<PtyWriter> writer, std::shared_ptr<OutputSink> sink,
                std::shared_ptr<CursorSource> cursor, std::shared_ptr<ReaderShared> shared) {
  // Left unfilled: an idle session's reads touch only the pages its output reaches.
  constexpr std::size_t kBuf = 8192;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  std::string out;
  CursorFilter filter;
  auto flush = [&](std::string& o) {
    if (o.empty()) return;
    sink->deliver(o);
    shared->delivered += o.size();
    o.clear();
  };
  auto answer = [&] {
    write_report(*writer, cursor_report(cursor.get()));
    shared->cursor_answers += 1;
  };
  while (!shared->stop.load()) {
    ssize_t n = ::read(source.get(), buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EIO: the terminal's last holder has gone
    }
    if (n == 0) break;
    filter.filter_chunk(std::string_view(buf.get(), static_cast<std::size_t>(n)), out, flush, answer);
    flush(out);
  }
  filter.flush_held(out);
  flush(out);
}

}  // namespace

qel::Result<ReaderHandle, SurfaceError> start_reader(PtySurface& s, std::shared_ptr<OutputSink> sink,
                                                       std::shared_ptr<CursorSource> cursor) {
  auto source = pty::take_reader(s);
  if (!source) return std::unexpected(source.error());
  auto shared = std::make_shared<ReaderShared>();
  std::thread(run_reader, std::move(*source), s.writer, std::move(sink), std::move(cursor), shared).detach();
  return ReaderHandle{shared};
}

}  // namespace qel::term::reader

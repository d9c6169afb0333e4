// The output reader of a pseudo-terminal surface: drains the program's output, cuts
// out cursor position requests (ESC "[6n") and answers them, and hands the rest on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "term/pty.hpp"

namespace qel::term {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void deliver(std::string_view bytes) = 0;
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Row first, then column, as they appear in the report.
  virtual std::pair<std::uint16_t, std::uint16_t> cursor_position() = 0;
};

struct ReaderShared {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> cursor_answers{0};
  std::atomic<std::uint64_t> delivered{0};
};

struct ReaderHandle {
  std::shared_ptr<ReaderShared> shared;
  std::uint64_t bytes_delivered() const { return shared->delivered.load(); }
  std::uint64_t cursor_answers() const { return shared->cursor_answers.load(); }
};

namespace reader {

// The request filter, also used on its own in tests. `held` is the match count (0-3).
class CursorFilter {
 public:
  // Appends the bytes to pass on to `out`; for each whole request calls `answer`
  // after flushing `out` through `flush`.
  template <class Flush, class Answer>
  void filter_chunk(std::string_view chunk, std::string& out, Flush&& flush, Answer&& answer);
  // End of output: the held prefix goes out.
  void flush_held(std::string& out);
  int held() const { return count_; }

 private:
  int count_ = 0;
};

std::string cursor_report(const CursorSource* src);

// Takes the surface's reader and has the watch hub's thread read it from now on (the
// descriptor, shared with the input side, becomes non-blocking). A cursor report the
// input side cannot take at once is written by a thread of its own, in order.
qel::Result<ReaderHandle, SurfaceError> start_reader(PtySurface& s, std::shared_ptr<OutputSink> sink,
                                                       std::shared_ptr<CursorSource> cursor);

template <class Flush, class Answer>
void CursorFilter::filter_chunk(std::string_view chunk, std::string& out, Flush&& flush, Answer&& answer) {
  static constexpr char kReq[4] = {'\x1b', '[', '6', 'n'};
  std::size_t copied = 0;  // bytes of chunk already placed in out or held
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char b = chunk[i];
    if (b == kReq[count_]) {
      if (count_ == 0) out.append(chunk.substr(copied, i - copied));
      ++count_;
      copied = i + 1;
      if (count_ == 4) {
        count_ = 0;
        flush(out);
        answer();
      }
    } else if (count_ > 0) {
      out.append(kReq, static_cast<std::size_t>(count_));
      if (b == '\x1b') {
        count_ = 1;
        copied = i + 1;
      } else {
        count_ = 0;
        copied = i;
      }
    }
  }
  if (count_ == 0) out.append(chunk.substr(copied));
}

}  // namespace reader
}  // namespace qel::term

// The pipes of a child run to its end: one made close-on-exec, a reader thread that
// collects what the child writes, a feeder thread that writes its standard input.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"

namespace qel::platform::child_pipes {

struct Pipe {
  Fd read, write;
};

// With a capacity, the kernel is asked for a pipe that holds that many bytes (it may
// give less), so that a writer runs ahead of its reader.
qel::Result<Pipe, IoError> make_pipe(std::size_t capacity = 0);

// What is there to read, up to `n` bytes, waiting at most `idle` for the first: 0 at the
// end; TimedOut when nothing came.
qel::Result<std::size_t, IoError> read_some(const Fd& fd, char* buf, std::size_t n, std::chrono::milliseconds idle);

// Writes all of `bytes`, waiting at most `idle` whenever the reader takes nothing;
// BrokenPipe once the reader has gone (it does not end us), TimedOut when it stalls.
// The descriptor is made non-blocking.
qel::Result<void, IoError> write_all(const Fd& fd, std::string_view bytes, std::chrono::milliseconds idle);

// What a reader thread collects, and that thread's owner: let go before the pipe has
// ended, it stops the read and waits for the thread to be through.
class Output {
 public:
  struct Ending;
  Output() = default;
  Output(std::future<std::string> text, std::shared_ptr<Ending> end) : text_(std::move(text)), end_(std::move(end)) {}
  Output(Output&& o) noexcept = default;
  Output& operator=(Output&& o) noexcept;
  ~Output();

  bool valid() const { return text_.valid(); }
  template <class Clock, class Dur>
  std::future_status wait_until(const std::chrono::time_point<Clock, Dur>& t) const {
    return text_.wait_until(t);
  }
  // Waits for the pipe's end; empty when the read was abandoned.
  std::string get();
  // The text alone, for a holder that keeps it past this call: the thread is then the
  // process's, still ended by the pipe's end or the process's own.
  operator std::future<std::string>() &&;

 private:
  void let_go();
  std::future<std::string> text_;
  std::shared_ptr<Ending> end_;
};

// Reads the pipe to its end; with `text`, what is not UTF-8 comes back empty. A read
// that fails midway keeps what came before. Without a thread the read is done by
// whoever takes the text.
Output start_reader(Fd fd, bool text = true);

// Writes everything, then closes the pipe so that the program sees its end; a program
// that exits before taking everything fails the write, it does not end us. The thread
// is the process's (the end of the process stops it); without one the write is done
// here.
void start_feeder(Fd fd, std::string input);

// The reader's text; empty when it was abandoned.
std::string take(std::future<std::string>& f);
std::string take(Output& o);

struct Finished {
  std::string out;  // bytes as written
  std::string err;  // empty when not UTF-8
  ExitStatus status;
};

// Runs `o` to its end, `input` on its standard input (none: the null device) and its
// standard output and error collected; its exit wakes the wait. Past `limit` it is
// killed: TimedOut.
qel::Result<Finished, IoError> run_to_end(SpawnOptions o, const std::optional<std::string>& input,
                                          std::chrono::milliseconds limit);

}  // namespace qel::platform::child_pipes

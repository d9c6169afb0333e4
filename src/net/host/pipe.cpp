/*
 * Carries bytes between two in-process ends through two independent buffers, one for each
 * direction. The writer and the reader of a direction share its buffer and meet on one mutex and
 * one condition variable: the writer appends and waits while it is full, the reader takes and
 * waits while it is empty. Either side records its leaving as a flag and wakes the other, which
 * learns from it how the stream ended.
 */
#include "net/host/pipe.hpp"

#include <condition_variable>
#include <mutex>
#include <string>

namespace qel::net::nethost {

namespace {

// One direction.
struct Half {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  std::size_t cap = kPipeBuffer;
  bool write_closed = false;  // the writer finished or is gone
  bool reset = false;         // the writer cut it: what is still buffered is the last
  bool read_closed = false;   // the reader is gone
};

class PipeWriter final : public StreamWriter {
 public:
  explicit PipeWriter(std::shared_ptr<Half> h) : h_(std::move(h)) {}
  ~PipeWriter() override { close(); }

  // An error can come after part of the bytes was buffered, and that part is not taken back. An
  // empty write succeeds even on a finished stream.
  qel::Result<void, HostError> write_all(std::string_view bytes, Deadline deadline) override {
    std::unique_lock lk(h_->mu);
    while (!bytes.empty()) {
      if (h_->write_closed) return std::unexpected(other_error("write on a finished stream"));
      if (h_->read_closed) return std::unexpected(HostError{HostError::Kind::WriteZero, "failed to write whole buffer"});
      auto room = h_->cap - h_->buf.size();
      if (room == 0) {
        if (!h_->cv.wait_until(lk, deadline, [&] { return h_->buf.size() < h_->cap || h_->read_closed; }))
          return std::unexpected(other_error("pipe write timed out"));
        continue;
      }
      // With a cap of 65536 and 65000 bytes buffered, a write of 1000 appends 536 now and the
      // other 464 once the reader has made room.
      auto n = std::min(room, bytes.size());
      h_->buf.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      h_->cv.notify_all();
    }
    return {};
  }
  qel::Result<void, HostError> finish(Deadline) override {
    close();
    return {};
  }
  // The buffer is left alone: the reader still gets what is in it, then Reset instead of End. The
  // close() in the destructor does not undo this.
  void reset() override {
    std::lock_guard g(h_->mu);
    h_->reset = true;
    h_->write_closed = true;
    h_->cv.notify_all();
  }

 private:
  void close() {
    std::lock_guard g(h_->mu);
    h_->write_closed = true;
    h_->cv.notify_all();
  }
  std::shared_ptr<Half> h_;
};

class PipeReader final : public StreamReader {
 public:
  explicit PipeReader(std::shared_ptr<Half> h) : h_(std::move(h)) {}
  ~PipeReader() override { stop(); }

  Read read(std::size_t max, Deadline deadline) override {
    std::unique_lock lk(h_->mu);
    if (!h_->cv.wait_until(lk, deadline, [&] { return !h_->buf.empty() || h_->write_closed || h_->read_closed; }))
      return {};
    if (h_->buf.empty()) return {h_->reset ? Read::Kind::Reset : Read::Kind::End, {}};
    Read r{Read::Kind::Data, {}};
    if (max >= h_->buf.size()) {
      r.bytes.swap(h_->buf);  // all of it: handed over, not copied
    } else {
      r.bytes = h_->buf.substr(0, max);
      h_->buf.erase(0, max);
    }
    h_->cv.notify_all();
    return r;
  }
  void stop() override {
    std::lock_guard g(h_->mu);
    h_->read_closed = true;
    // Emptied because nobody will read it. A writer waiting for room wakes and fails with
    // WriteZero instead of sitting out its deadline.
    h_->buf.clear();
    h_->cv.notify_all();
  }

 private:
  std::shared_ptr<Half> h_;
};

}  // namespace

std::pair<PipeEnd, PipeEnd> duplex_pipe(std::size_t buffer) {
  auto ab = std::make_shared<Half>();
  auto ba = std::make_shared<Half>();
  // Set before either end exists, so this needs no lock; later the writer reads it under the
  // mutex.
  ab->cap = ba->cap = buffer;
  PipeEnd a{std::make_unique<PipeWriter>(ab), std::make_unique<PipeReader>(ba)};
  PipeEnd b{std::make_unique<PipeWriter>(ba), std::make_unique<PipeReader>(ab)};
  return {std::move(a), std::move(b)};
}

}  // namespace qel::net::nethost

#include "daemon/sessions/sessions.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/threads.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::daemon {

namespace {

// Writes the chunk as the terminal takes it. A terminal whose other side has hung up
// takes nothing more (a write there fails only to wait, and the wait ends at once), and
// the drain's stop ends the wait: either way the rest of the chunk is dropped.
void write_chunk(InputDrain& d, std::string_view bytes, const platform::chan::Wake& stopped) {
  const int fd = d.pty->writer->fd.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) {
    (void)term::pty::write_input(*d.pty, bytes);  // a blocking descriptor waits in the write
    return;
  }
  while (!bytes.empty()) {
    auto n = term::pty::try_write_input(*d.pty, bytes);
    if (!n) return;  // a failed write loses the chunk
    bytes.remove_prefix(*n);
    if (bytes.empty()) return;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopped.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return;
  }
}

void drain_run(InputDrain& d, std::stop_token stop) {
  platform::chan::Wake stopped{platform::chan::Wake::Pollable{}};
  std::stop_callback wake(stop, [&stopped] { stopped.poke(); });
  // Only this run reads the queue (`running` keeps a second one out), so the wait for
  // the next chunk needs no lock; the end of the run is decided under it.
  for (;;) {
    std::optional<std::string> chunk;
    auto got = stop.stop_requested() ? platform::chan::Receiver<std::string>::Wait::Closed
                                     : d.rx.recv_until(std::chrono::steady_clock::now() + d.linger, chunk);
    if (got != platform::chan::Receiver<std::string>::Wait::Item) {
      std::lock_guard g(d.mu);
      // A drain that stops has no terminal left to type into: what waits is dropped.
      if (!stop.stop_requested()) chunk = d.rx.try_recv();
      if (!chunk) {
        d.running = false;
        return;
      }
    }
    write_chunk(d, *chunk, stopped);
  }
}

}  // namespace

void InputDrain::kick(const std::shared_ptr<InputDrain>& d) {
  {
    std::lock_guard g(d->mu);
    if (d->running) return;
    d->running = true;
  }
  start(d);
}

void InputDrain::start(const std::shared_ptr<InputDrain>& d) {
  if (!d->writer.start("", [p = d.get()](std::stop_token stop) { drain_run(*p, stop); }))
    drain_run(*d, {});  // late rather than lost
}

platform::chan::SendResult InputQueue::offer(std::string& chunk) {
  if (!drain || !drain->pty) {
    auto r = sender.try_send(chunk);
    if (r == platform::chan::SendResult::Sent && drain) InputDrain::kick(drain);
    return r;
  }
  // With no writer running and nothing queued the caller writes what the terminal
  // takes at once; the rest, if any, goes to a writer before anyone else's input.
  auto& d = *drain;
  bool start = false;
  platform::chan::SendResult r;
  {
    std::lock_guard g(d.mu);
    if (!d.running && sender.queued() == 0) {
      auto n = term::pty::try_write_input(*d.pty, chunk);
      // A failed write loses the chunk as the writer's would.
      if (!n || *n == chunk.size()) return platform::chan::SendResult::Sent;
      chunk.erase(0, *n);
    }
    r = sender.try_send(chunk);
    if (r == platform::chan::SendResult::Sent && !d.running) start = d.running = true;
  }
  if (start) InputDrain::start(drain);
  return r;
}

InputQueue::~InputQueue() {
  // The last sender gone, a writer waiting for more sees the queue closed and ends.
  sender.reset();
}

bool InputQueue::push(std::string chunk) {
  auto r = offer(chunk);
  auto note = [&](bool on) {
    if (endpoint.empty()) return;
    (void)store::info_json::set_input_backpressure(store::perch::endpoint_dir(endpoint), on);
  };
  switch (r) {
    case platform::chan::SendResult::Sent:
      if (backpressure.exchange(false)) note(false);
      return true;
    case platform::chan::SendResult::Full:
      if (!backpressure.exchange(true)) note(true);
      return false;
    case platform::chan::SendResult::Closed:
      return false;
  }
  return false;
}

namespace sessionhost {

SessionHooks& session_hooks(Broker& b) { return *sessions(b).hooks; }

SessionsComponent& sessions(Broker& b) { return b.component<SessionsComponent>(); }

std::shared_ptr<EndpointInfoLock> endpoint_info_lock(std::string_view endpoint) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<EndpointInfoLock>, std::less<>> locks;
  std::lock_guard g(mu);
  auto it = locks.find(endpoint);
  if (it == locks.end()) it = locks.emplace(std::string(endpoint), std::make_shared<EndpointInfoLock>()).first;
  return it->second;
}

AttachmentSummary attachment_summary(const SessionState& s) {
  AttachmentSummary out;
  for (const auto& [vid, seat] : s.viewers)
    if (seat.by) out.viewers.push_back(*seat.by);
  std::sort(out.viewers.begin(), out.viewers.end());
  out.controller_attached = s.controller.has_value();
  if (s.controller) out.controller_by = s.controller->by;
  return out;
}

std::string input_enqueue_error(std::string_view error) { return "input enqueue failed: " + std::string(error); }
std::string no_such_session(std::uint64_t id) { return "no such session " + std::to_string(id); }

}  // namespace sessionhost
}  // namespace qel::daemon

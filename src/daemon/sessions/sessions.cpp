#include "daemon/sessions/sessions.hpp"

#include <algorithm>

#include "platform/threads.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::daemon {

namespace {

void drain_run(const std::shared_ptr<InputDrain>& d) {
  // Only this run reads the queue (`running` keeps a second one out), so the wait for
  // the next chunk needs no lock; the end of the run is decided under it.
  for (;;) {
    std::optional<std::string> chunk;
    auto got = d->rx.recv_until(std::chrono::steady_clock::now() + d->linger, chunk);
    if (got != platform::chan::Receiver<std::string>::Wait::Item) {
      std::lock_guard g(d->mu);
      chunk = d->rx.try_recv();
      if (!chunk) {
        d->running = false;
        return;
      }
    }
    (void)term::pty::write_input(*d->pty, *chunk);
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
  if (!platform::threads::start_named("", [d] { drain_run(d); })) drain_run(d);  // late rather than lost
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

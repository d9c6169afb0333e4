// The end of a hosted session: its exit waiter removes the row, lets the last output
// reach the clients, announces the exit to the controller and every viewer, and
// clears the endpoint's presence fields in info.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/sessions.hpp"

namespace qel::daemon::sessionhost {

struct ExitStart {
  std::string endpoint;
  std::shared_ptr<term::PtySurface> pty;
  std::shared_ptr<SessionTable> table;
  std::uint64_t session_id = 0;
  std::shared_ptr<SessionState> state;
  bool suppressed = false;  // the waiter does nothing at all
  bool wait_error = false;  // the wait counts as failed once the child has ended
};

// Body of the per-session exit waiter thread.
void exit_waiter(ExitStart start);

struct Attachments {
  struct Controller {
    platform::chan::Sender<ControllerItem> queue;
    std::shared_ptr<BoundedConn> conn;
  };
  struct Viewer {
    platform::chan::Sender<wire::Envelope> queue;
    std::shared_ptr<BoundedConn> conn;
  };
  std::optional<Controller> controller;
  std::vector<Viewer> viewers;
};
// Under the session lock: second sending sides of every attachment's queue.
Attachments take_attachments(SessionState& s);

// Queue the frame within `wait` (retrying every 10 ms while the queue is full), else
// write it directly on the connection; a closed queue falls back at once.
inline constexpr std::chrono::milliseconds kExitDeliverWait{3000};
void deliver_to_controller(platform::chan::Sender<ControllerItem>& queue, ControllerItem item, BoundedConn& conn,
                           std::chrono::milliseconds wait = kExitDeliverWait);
void deliver_to_viewer(platform::chan::Sender<wire::Envelope>& queue, wire::Envelope env, BoundedConn& conn,
                       std::chrono::milliseconds wait = kExitDeliverWait);

// Under the session lock: clears driven_by, controlled and viewer_count, raising the
// endpoint's stamp first. Nothing for a session without an endpoint.
void clear_presence(SessionState& s);

}  // namespace qel::daemon::sessionhost

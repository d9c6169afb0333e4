// The drive pipe: the daemon's three live slots per shell instance (drive, activity,
// attach; the latest write wins, a take consumes), and the shell launch exchange.
// Nothing is persisted: the slots live in the daemon's memory only.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "platform/io_error.hpp"
#include "client/shell/drive_client.hpp"
#include "platform/local_socket.hpp"
#include "wire/local/msg_drive.hpp"

namespace qel::daemon::drivehub {

struct DriveSlot {
  std::string token;
  std::string payload;
};

struct SlotTable {
  std::mutex mu;
  std::map<std::string, DriveSlot, std::less<>> slots;  // "owner/shell"
};

struct DriveHub {
  SlotTable drive;
  SlotTable activity;
  SlotTable attach;
};

void slot_write(SlotTable& table, std::string_view owner, std::string_view shell_id, std::string token,
                std::string payload);
// Removes the entry whatever its token; hands back the payload only to its token.
std::optional<std::string> slot_take(SlotTable& table, std::string_view owner, std::string_view shell_id,
                                     std::string_view token);
void slot_clear(DriveHub& hub, std::string_view owner, std::string_view shell_id);

// ---- daemon side ----

// Serves one accepted connection to its end.
void serve_request(platform::LocalStream stream, DriveHub& hub);
// Accepts on a bound listener, one thread per connection, until accepting fails (the
// listener was shut down, or `stop` shut it); the open connections are then shut and
// their threads joined before it returns.
void accept_loop(platform::LocalListener& listener, std::shared_ptr<DriveHub> hub, std::stop_token stop = {});
// Binds the pipe and runs the accept loop; returns only when binding or accepting
// fails, without a message (the daemon then runs without a drive pipe), or once
// `stop` is requested (which shuts the listener, and so the connections).
void accept_drive_clients(std::string pipe_name, std::shared_ptr<DriveHub> hub, std::stop_token stop = {});

}  // namespace qel::daemon::drivehub

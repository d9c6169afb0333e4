// A ready agent's perch: an endpoint made addressable by the process that asks for
// it, without a hosted session. Bring-up writes the record, the ready marker and the
// listener; dropping the handle takes the endpoint out of the live state again, and
// later messages wait in its spool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/link.hpp"
#include "store/db/spool.hpp"
#include "platform/result.hpp"

namespace qel::live {

using Delivery = std::pair<std::string, std::string>;  // sender, body

inline constexpr int kPerchPollMs = 200;

class Perch {
 public:
  Perch(std::string endpoint_id, PerchListener listener, Path dir, std::vector<Delivery> backlog,
        std::vector<std::int64_t> claimed = {});
  Perch(Perch&& o) noexcept;
  Perch& operator=(Perch&&) = delete;
  ~Perch();

  const std::string& endpoint_id() const { return endpoint_id_; }
  PerchListener& listener() { return listener_; }
  const Path& dir() const { return dir_; }
  bool released() const { return released_; }
  // What the spool held at bring-up, oldest first; taken out once.
  std::vector<Delivery> take_backlog() { return std::exchange(backlog_, {}); }

  friend void release_perch(Perch& perch);
  friend std::vector<Delivery> drain_backlog(Perch& perch);
  friend void confirm_backlog(Perch& perch);
  friend void show_backlog(Perch& perch, const std::function<void(const Delivery&)>& show);

 private:
  std::string endpoint_id_;
  PerchListener listener_;
  Path dir_;
  bool released_ = false;
  std::vector<Delivery> backlog_;
  std::vector<std::int64_t> claimed_;  // spool rows handed out, not yet confirmed shown
};

// "sess-<unix ns>-<pid>" unless VUN_SESSION_ID holds a non-empty value.
std::string bringup_session_id();

qel::Result<Perch, std::string> perch_bringup(std::string_view endpoint_id,
                                              const std::optional<std::string>& home_subnet);
// Takes out of claimed spool rows the copies of messages that this endpoint's listener
// already took live, and marks those delivered; an error leaves the rows as they are.
void drop_taken_live(const Path& dir, std::vector<store::spool::TakenMessage>& rows);
// One poll of the listener: at most its timeout, at most one frame. `deliver` runs on
// the frame before the sender hears it was taken.
std::optional<Frame> poll_perch(Perch& perch, const FrameSink& deliver = {});
// Every waiting spool row, claimed by this process; an error gives none. The rows of
// the bring-up backlog and of each drain stay claimed until confirm_backlog, so that
// a process that dies before it has shown them leaves them to the next taker.
std::vector<Delivery> drain_backlog(Perch& perch);
void confirm_backlog(Perch& perch);
// Shows what the spool holds, oldest first: the bring-up backlog not yet taken out, then
// what a drain finds now. Each message is confirmed as soon as it has been shown, so a
// process that dies on the way leaves only the message in hand to be shown again.
void show_backlog(Perch& perch, const std::function<void(const Delivery&)>& show);
// Removes the ready marker and the registry row; the perch itself stays.
void release_perch(Perch& perch);

}  // namespace qel::live

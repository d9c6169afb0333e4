// Subscriber seats and the presence hub.
//
// A seat carries one subscriber's events: a queue of 1024 envelopes emptied by the
// seat's own writer thread into a sink (the daemon adapts its broker connections to
// it). Offering never waits, so a slow subscriber loses its seat instead of holding
// up the host. The presence hub numbers the connection events, keeps the latest 4096
// for late subscribers and forwards each to its one seat.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/host/errors.hpp"
#include "net/host/tasks.hpp"
#include "platform/chan.hpp"
#include "platform/result.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::net::nethost {

inline constexpr std::size_t kSeatQueue = 1024;
inline constexpr std::size_t kPresenceHistoryCap = 4096;

// Where a seat writes: one local client connection.
class SeatSink {
 public:
  virtual ~SeatSink() = default;
  // One whole frame, within the connection's own time bound; false once it failed.
  virtual bool write(const wire::Envelope& env) = 0;
  // One whole frame for a client that reads at its own pace: it waits as long as the
  // client holds the connection open; false once it failed or was given up.
  virtual bool write_patiently(const wire::Envelope& env) { return write(env); }
  // Gives up the patient write in flight; the connection goes with it (half a frame
  // cannot be taken back).
  virtual void give_up() {}
  virtual void log_lifecycle(std::string_view event, std::string_view detail) = 0;
  virtual void note_trail(std::string_view note) = 0;
  // Two sinks of the same client connection share this key.
  virtual const void* key() const = 0;
};
using SinkPtr = std::shared_ptr<SeatSink>;
using SinkKey = const void*;

enum class HaltReason : std::uint8_t { Poisoned, Overflow };
std::string_view halt_reason_text(HaltReason r);

// Told of each envelope the writer has written, on the writer's thread.
using SeatWritten = std::function<void(const wire::Envelope&)>;

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() { return std::make_shared<std::atomic<bool>>(false); }

class SubscriberSeat {
 public:
  // Starts the writer thread "sub-writer-<label>": the replay first, then what is
  // offered. `extra` (a stream's lease) is set with the poison flag on a failed write.
  // While `patient` is set, each frame waits for the client to read (write_patiently).
  static qel::Result<std::shared_ptr<SubscriberSeat>, HostError> spawn(TaskGroup& tasks, SinkPtr sink,
                                                                        std::vector<wire::Envelope> replay,
                                                                        Flag extra, const std::string& label,
                                                                        SeatWritten written = {}, Flag patient = {});
  ~SubscriberSeat();
  SubscriberSeat(const SubscriberSeat&) = delete;

  // Never waits: delivered (none), or why not.
  std::optional<HaltReason> offer(wire::Envelope env);
  // Closes the queue; the writer writes what is queued and ends by itself.
  void close();
  // Closes the queue and waits (at most `bound`) for the writer to end.
  void close_and_wait(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // As close_and_wait, for a stream torn down; a patient seat writes nothing more, and
  // its write in flight is given up.
  void cancel_and_wait(std::chrono::milliseconds bound = std::chrono::seconds(30));

  bool writer_exited() const { return exited_->load(); }
  bool writer_poisoned() const { return poisoned_->load(); }
  SinkKey key() const { return sink_->key(); }
  SeatSink& sink() const { return *sink_; }

 private:
  struct Done;
  SubscriberSeat() = default;
  SinkPtr sink_;
  std::mutex mu_;
  qel::platform::chan::Sender<wire::Envelope> queue_;
  Flag exited_ = make_flag();
  Flag poisoned_ = make_flag();
  Flag cancelled_ = make_flag();
  Flag in_patient_write_ = make_flag();
  std::shared_ptr<Done> done_;
};

// The attach rule for both kinds of seat: a present seat refuses a new connection
// only while its writer failed and has not yet ended.
bool seat_busy(const std::shared_ptr<SubscriberSeat>& seat, SinkKey attaching);

class PresenceHub {
 public:
  explicit PresenceHub(TaskGroup& tasks) : tasks_(tasks) {}

  // Stamps the next seq, keeps the event and forwards it.
  void publish(wire::msg::NetPresenceEvent ev);
  void publish_bare(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  // A "dial-failed" event: conn 0, the failure as reason, the dialled address.
  void publish_dial_failed(std::string node_hex, std::string reason, proto::json::JsonValue addr);

  // Busy: would-block "presence subscriber busy: prior subscriber still draining".
  qel::Result<void, HostError> attach(SinkPtr sink, std::uint64_t from_seq);
  void drop_for(SinkKey key);
  // Takes the seat out and closes it (host stop).
  void close_seat();

  std::vector<wire::msg::NetPresenceEvent> history() const;
  std::uint64_t next_seq() const;
  bool seat_taken() const;

 private:
  void offer_locked(const wire::msg::NetPresenceEvent& ev);

  TaskGroup& tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<SubscriberSeat> seat_;
  std::deque<wire::msg::NetPresenceEvent> history_;
  std::uint64_t next_seq_ = 0;
};

// Incoming connections still proving their membership. Strangers (a peer whose key is
// on no roster here, from no address a member was last proven at) share a part of the
// seats, and one address a part of theirs; a member always finds a seat: when all are
// held, the oldest stranger's gives way to it. Refusing and giving way are said once
// when they begin, with the strangers' share, and once when they end.
class ProofSeats {
 public:
  // `look_at`, where given, is asked to call look() at a time: so the end of refusing
  // is said on time, also when no connection comes after it.
  using LookAt = std::function<void(std::chrono::steady_clock::time_point)>;
  ProofSeats(std::size_t cap, std::size_t strangers_cap, std::size_t per_source, LookAt look_at = {});
  // Says that refusing ended, once it has.
  void look();

  // A seat for a connection from `source` (its address, without the port), or none:
  // refused. `give_way` ends the connection, should a member need its seat.
  std::optional<std::uint64_t> take(const std::string& source, bool member, std::function<void()> give_way);
  void give_back(std::uint64_t seat);
  std::size_t held() const;

 private:
  struct Seat {
    std::string source;
    bool member = false;
    std::function<void()> give_way;
  };
  // The strangers' now: how many, from how many addresses, the most from one (mu_ held).
  std::string share_locked() const;
  // Refusing or giving way began or goes on (mu_ held): the line that says it begins.
  void note_held_back_locked(bool refused);
  void check_ended_locked();

  const std::size_t cap_, strangers_cap_, per_source_;
  const LookAt look_at_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Seat> seats_;  // the oldest first
  std::uint64_t next_ = 1;
  bool on_ = false;
  std::chrono::steady_clock::time_point since_{}, last_{};
  std::uint64_t refused_ = 0, gave_way_ = 0;
};

}  // namespace qel::net::nethost

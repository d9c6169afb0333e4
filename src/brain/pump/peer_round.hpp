// The peer pump's round with its peers, apart from the broker and the clock it runs
// on: who is a target, the connection and back-off tables, the dial phase, the event
// phase and serving each connected peer its due jobs. The pump runs it over its broker
// connections and the system clock; a simulation runs many over an in-memory mesh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::brain::pump {

// Where a dial's address came from.
enum class AddressStage : std::uint8_t {
  Cache,
  Roster,
  Discovery,
  FailedAddrSkipThenDiscovery,
  Unresolved,
  FailedAddrSkipThenUnresolved,
};
std::string_view stage_text(AddressStage s);

using RoundClock = std::chrono::steady_clock;

// What the round reaches the network through.
class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // One stream on the connection carrying `payload`, finished and retired.
  virtual qel::Result<void, platform::IoError> send_one_shot(std::uint64_t conn_id, std::string_view payload) = 0;
  virtual qel::Result<void, platform::IoError> dial_submit(const proto::json::JsonValue& addr) = 0;
  // The next presence event; a TimedOut error when none came before `deadline`.
  virtual qel::Result<wire::msg::NetPresenceEvent, platform::IoError> next_event(RoundClock::time_point deadline) = 0;
};

class PumpClock {
 public:
  virtual ~PumpClock() = default;
  virtual RoundClock::time_point now() const = 0;
  virtual std::uint64_t wall_ms() const = 0;
};
// The steady clock and the wall clock of the system.
const PumpClock& system_clock();

// Peer node id -> the subnets it is served in: the members of every subnet of the
// store that is not detached, neither tombstoned there nor this node, subnets in store
// order, members in roster order.
std::map<std::string, std::vector<std::string>> pump_targets(const store::SubnetStore& subnets,
                                                             const store::SubnetDetachments& detached,
                                                             const store::RosterStore& roster,
                                                             std::string_view self_node);

// The registry push's payload for one peer in one subnet: one line per record of the
// subnet, rows only of endpoints `discoverable` allows; empty when none.
std::string registry_payload(const std::vector<wire::RegistryFeedRecord>& advert, std::string_view subnet,
                             const std::function<bool(std::string_view endpoint)>& discoverable);

// Where a dial's address came from, and the address.
struct Resolved {
  std::optional<proto::json::JsonValue> addr;
  AddressStage stage = AddressStage::Unresolved;
};

// What a round does besides its tables: the jobs, the address book, the health record
// and the log lines.
class RoundHooks {
 public:
  virtual ~RoundHooks() = default;
  // The due jobs for one peer in one subnet, in job order; the first failure.
  virtual qel::Result<void, platform::IoError> serve_jobs(std::uint64_t conn_id, const std::string& peer,
                                                          const std::string& subnet) = 0;
  virtual Resolved resolve(const std::string& peer) = 0;
  virtual void no_route(const std::string& peer, AddressStage stage) = 0;
  virtual void dialing(const std::string& peer, AddressStage stage, const proto::json::JsonValue& addr) = 0;
  virtual void submit_failed(const std::string& peer, AddressStage stage, const platform::IoError& e) = 0;
  virtual void job_failed(const std::string& peer, const platform::IoError& e) = 0;
  // After the tables took the event.
  virtual void connected(const wire::msg::NetPresenceEvent& e) = 0;
  virtual void disconnected(const wire::msg::NetPresenceEvent& e) = 0;
  // `stage` is the leg's text or "unknown"; `connected` when the peer is connected all
  // the same (its own dial won the race).
  virtual void dial_failed(const wire::msg::NetPresenceEvent& e, std::string_view stage, bool connected) = 0;
  // While dials go unanswered the round is waiting, not stuck: `still_waiting` is called
  // at least every `wait_slice` (none: one wait up to the deadline).
  virtual std::optional<RoundClock::duration> wait_slice() const { return std::nullopt; }
  virtual void still_waiting() {}
  // False when the answers to dials are taken as they come (take_events), the round
  // returning once its dials are submitted.
  virtual bool awaits_dials() const { return true; }
};

// The tables of one pump run and one cycle's dial and event phases.
class PeerRound {
 public:
  struct Backoff {
    RoundClock::time_point next_at;
    std::chrono::milliseconds delay{0};
  };

  // A dial not answered within this long is taken as lost and may be submitted again;
  // until then the peer is not dialled twice (a busy host answers late, not never).
  static constexpr std::chrono::seconds kDialInFlight{60};
  // How many connections ended before they were announced are remembered.
  static constexpr std::size_t kEndedEarlyKept = 4096;

  void set_targets(std::map<std::string, std::vector<std::string>> targets) { targets_ = std::move(targets); }
  const std::map<std::string, std::vector<std::string>>& targets() const { return targets_; }
  const std::map<std::string, std::uint64_t>& connections() const { return conns_; }
  std::vector<std::string> connected_ids() const;

  // Serves every connected target, dials the others that are neither backed off nor
  // still being dialled, then takes events until every dial of this run is answered,
  // at most 12 s after the dial phase began (none are waited for unless the hooks
  // await them). A job's failure, timed out or not, is the peer's: it is dropped and
  // backed off. The text of an error that ends the run, or none.
  std::optional<std::string> run(PeerTransport& net, const PumpClock& clock, RoundHooks& hooks);
  // The events already waiting, without waiting for more: between runs a connection a
  // peer made, or a late answer to a dial, is taken (and the peer served) at once.
  std::optional<std::string> take_events(PeerTransport& net, const PumpClock& clock, RoundHooks& hooks);
  // Dials submitted and not answered yet.
  bool dialing() const { return !pending_.empty(); }
  const std::map<std::string, Backoff>& backoffs() const { return backoff_; }

 private:
  std::optional<std::string> serve(const std::string& peer, RoundClock::time_point now, RoundHooks& hooks);
  // A failure that only ran late keeps the peer's current wait; any other doubles it.
  void back_off(const std::string& peer, RoundClock::time_point now, bool late);
  // One event into the tables; the text of an error that ends the run, or none.
  std::optional<std::string> take(const wire::msg::NetPresenceEvent& e, RoundClock::time_point now,
                                  RoundHooks& hooks);

  std::map<std::string, std::vector<std::string>> targets_;
  // Forgets a connection; the peer keeps its newest other one, if any.
  void drop_conn(std::uint64_t conn_id);

  std::map<std::string, std::uint64_t> conns_;  // peer -> its newest live connection
  std::map<std::uint64_t, std::string> live_;   // every live connection -> its peer
  // Connections whose end was heard before their start: their start lists nobody.
  std::set<std::uint64_t> ended_early_;
  std::map<std::string, Backoff> backoff_;
  std::map<std::string, RoundClock::time_point> pending_;  // peer -> when its dial was submitted
  std::map<std::string, AddressStage> legs_;
  RoundClock::time_point dial_start_{};
};

}  // namespace qel::brain::pump

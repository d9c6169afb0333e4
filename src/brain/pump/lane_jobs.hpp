// What the pump's seats run for each peer. The loop says what is due for a peer in a
// subnet; a seat takes it when it runs. A live seat carries the registry rows and the
// seals, so that they go every period whatever the notices do; a notices seat carries
// the notifications written since the peer's connection began (for a connection of the
// run's first dials, since the run began); a bulk seat carries the notifications the
// peer had before (the whole set a new connection needs), the release pull and the sync
// pull. Each connection of a peer starts its feeds afresh. A seat whose work failed on
// the connection rests alone: the connection and the other seats go on. The live and
// notices seats' streams go before the bulk seat's on the connection, as a message's do.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/feeds/notif_feed.hpp"
#include "brain/pump/advert_gate.hpp"
#include "brain/pump/feed_jobs.hpp"
#include "brain/pump/lanes.hpp"
#include "brain/selfupdate/release_propagation.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/mesh/feed_records.hpp"
#include "wire/mesh/gitsync_feed.hpp"

namespace qel::brain::feeds {
class RegistryHost;
}

namespace qel::brain::pump {

// What is due for a peer in one subnet.
struct LaneDue {
  bool registry = false;
  bool notif = false;  // notifications, seals and release, on the notification period
  bool sync = false;
  bool any() const { return registry || notif || sync; }
  void add(const LaneDue& o) {
    registry |= o.registry;
    notif |= o.notif;
    sync |= o.sync;
  }
};

// This node's rows as the last registry pass built them, and who may discover which.
// The withdrawals it carries are kept apart from the rows and labels, for each peer's
// connection to be told those it has not taken.
struct RegistryView {
  std::vector<wire::RegistryFeedRecord> advert;
  std::optional<AdvertGate> gate;
  std::vector<wire::RegistryUpdate> withdrawals = {};
};
// Moves the advertisement's withdrawals into `withdrawals`.
void split_withdrawals(RegistryView& v);

// What a peer was told of one subnet's registry: the withdrawals taken on its
// connection ("<endpoint>\n<stamp>"), and the endpoints whose rows reached it on any of
// its connections of this run.
struct RegistryTold {
  std::set<std::string> taken;
  std::set<std::string> rows;
};

// One registry push to a peer in `subnet`: the rows and labels of `view` of endpoints
// `discoverable` allows, and the withdrawals not taken on the connection, of endpoints it
// allows or whose rows reached the peer (a purge takes the endpoint's access rules with
// it), handed to `send`. Once `send` went through, `told` holds every withdrawal of the
// subnet carried to the peer and the rows it was told; a push that failed leaves it as
// it was, so the next one carries them again, whatever advertisement it is of.
qel::Result<void, platform::IoError> push_registry(
    const RegistryView& view, const std::string& subnet, const std::function<bool(std::string_view)>& discoverable,
    RegistryTold& told, const std::function<qel::Result<void, platform::IoError>(std::string_view)>& send);

// A seat's work that failed on the peer's connection (its seat rests), or, with no
// error, ran well again after one.
struct LaneNews {
  std::string peer;
  std::uint64_t conn_id = 0;
  SeatKind kind = SeatKind::Live;
  std::optional<platform::IoError> error;
};

// A peer's first connection that comes within this long of the run's start is one of
// the run's first dials: what was written since the run began goes on its notices seat.
inline constexpr std::chrono::seconds kRunsFirstDials{60};
// How long a new connection's whole set of notices waits for the peer's label, which
// says whether it reads lists; past it the peer is taken for an older build.
inline constexpr std::chrono::seconds kLabelWait{10};

class LaneJobs {
 public:
  using Clock = std::chrono::steady_clock;
  using Told = std::function<void(LaneNews)>;
  // The run begins now: the store's last write is read here. `with_node`: the run is the
  // first of its node's (its daemon's first brain), so what the node wrote as it started
  // is live too.
  LaneJobs(std::shared_ptr<feeds::RegistryHost> host, wire::SyncPullFeed sync_feed,
           selfupdate::ReleaseFeed release_feed, Told told, bool with_node = false);

  // The loop's side.
  void set_registry(RegistryView v);
  // A new connection of the peer: its feeds start afresh on it.
  void connected(const std::string& peer, std::uint64_t conn_id);
  // The peer has no connection: what was due for it goes.
  void gone(const std::string& peer);
  // Work for the peer's connection `conn_id` in `subnet`; which kinds of seat it falls to
  // (none of a seat that rests after a failure: what falls due after its rest goes).
  struct Kinds {
    std::array<bool, std::size(kSeatKinds)> post{};
    bool operator[](SeatKind k) const { return post[static_cast<std::size_t>(k)]; }
  };
  Kinds owe(const std::string& peer, std::uint64_t conn_id, const std::string& subnet, const LaneDue& due);
  // Forgets the peers not in `keep`.
  void keep_only(const std::set<std::string>& keep);

  // A seat's side: runs what is due for the peer on `b`; the failure that says the
  // seat's work cannot go on this connection now (it is also told, and the seat rests).
  qel::Result<void, platform::IoError> run(SeatKind kind, const std::string& peer, client::BrokerClient& b);

 private:
  // One connection's state.
  struct Gen {
    std::uint64_t conn_id = 0;
    std::map<std::string, notif::PushLedger> live, bulk;
    std::set<std::string> whole_sent;  // subnets whose rows from before went whole (bulk only)
    std::set<std::string> primed;      // subnets whose live ledger has its start (under m_)
    // The withdrawals a push on this connection carried, by subnet (under m_).
    std::map<std::string, std::set<std::string>> withdrawals_taken;
    // The store's last write when the connection began: the live seat takes what follows.
    std::optional<std::int64_t> live_from;
  };
  using Due = std::vector<std::pair<std::string, LaneDue>>;
  // One kind of seat's share of a peer.
  struct Seat {
    Due due;
    FeedFailures failures;  // the seat's own, while it runs; kept across connections
    FeedBackoff rest;
  };
  struct Lane {
    std::shared_ptr<Gen> gen;
    std::array<Seat, std::size(kSeatKinds)> seats;
    // The endpoints whose rows reached the peer on any connection, by subnet (under m_).
    std::map<std::string, std::set<std::string>> rows_told;
    Seat& seat(SeatKind k) { return seats[static_cast<std::size_t>(k)]; }
    // Nothing due and none resting, under m_.
    void fresh_seats() {
      for (auto& s : seats) {
        s.due.clear();
        s.rest = {};
      }
    }
  };

  // The peer's lane on `conn_id`, under m_; a lane of another connection begins again.
  Lane& lane_on_locked(const std::string& peer, std::uint64_t conn_id);

  qel::Result<void, platform::IoError> run_live(const std::string& peer, client::BrokerClient& b, Lane& lane, Gen& gen,
                                               const Due& due, FeedFailures& failures);
  qel::Result<void, platform::IoError> run_notices(const std::string& peer, client::BrokerClient& b, Gen& gen,
                                                  const Due& due, FeedFailures& failures);
  // The outcome of a seat's run on `gen`: the seat rests, or its rest ends; told when news.
  void settle(SeatKind kind, const std::string& peer, Lane& lane, const std::shared_ptr<Gen>& gen,
              const qel::Result<void, platform::IoError>& r);
  qel::Result<void, platform::IoError> run_bulk(const std::string& peer, client::BrokerClient& b, Lane& lane,
                                               Gen& gen, const Due& due);
  // A pull another peer's holds the node's one store for: tried again at the peer's
  // next bulk round, never waited for.
  qel::Result<void, platform::IoError> later(Lane& lane, const std::string& subnet, const LaneDue& due);
  // Where the live seat's notifications of `subnet` begin on this connection, set once.
  qel::Result<void, platform::IoError> prime(Gen& gen, const std::string& subnet);
  qel::Result<void, platform::IoError> whole_notifs(client::BrokerClient& b, Gen& gen, const std::string& peer,
                                                    const std::string& subnet);
  void unsendable(const std::string& id, std::size_t size);

  std::shared_ptr<feeds::RegistryHost> host_;
  const wire::SyncPullFeed sync_feed_;
  const selfupdate::ReleaseFeed release_feed_;
  Told told_;
  // The store's last write when the run began, and when that was.
  std::optional<std::int64_t> run_top_;
  Clock::time_point run_began_ = Clock::now();

  std::mutex m_;
  std::set<std::string> met_;  // peers a connection of which this run has begun
  std::shared_ptr<const RegistryView> registry_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::set<std::string> unsendable_said_;
  // One node's git store and release staging: a pull into each goes one at a time, and
  // a peer that finds one running skips it until its next period rather than waiting.
  std::mutex sync_seat_, release_seat_;
};

}  // namespace qel::brain::pump

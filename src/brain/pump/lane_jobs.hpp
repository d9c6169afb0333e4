// What the pump's seats run for each peer. The loop says what is due for a peer in a
// subnet; a seat takes it when it runs. A live seat carries the registry rows, the seals
// and the notifications written since the peer's connection began; a bulk seat carries
// the notifications the peer had before (the whole set a new connection needs), the
// release pull and the sync pull. Each connection of a peer starts its feeds afresh. A
// live seat's streams go before the bulk seat's on the connection, as a message's do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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
struct RegistryView {
  std::vector<wire::RegistryFeedRecord> advert;
  std::optional<AdvertGate> gate;
};

// A seat's work that ended in a failure saying the peer's connection is gone or stalled.
struct LaneFailure {
  std::string peer;
  std::uint64_t conn_id = 0;
  platform::IoError error;
};

class LaneJobs {
 public:
  using Failed = std::function<void(LaneFailure)>;
  LaneJobs(std::shared_ptr<feeds::RegistryHost> host, wire::SyncPullFeed sync_feed,
           selfupdate::ReleaseFeed release_feed, Failed failed);

  // The loop's side.
  void set_registry(RegistryView v);
  // A new connection of the peer: its feeds start afresh on it.
  void connected(const std::string& peer, std::uint64_t conn_id);
  // The peer has no connection: what was due for it goes.
  void gone(const std::string& peer);
  // Work for the peer's connection `conn_id` in `subnet`; which kinds of seat it falls to.
  struct Kinds {
    bool live = false, bulk = false;
  };
  Kinds owe(const std::string& peer, std::uint64_t conn_id, const std::string& subnet, const LaneDue& due);
  // Forgets the peers not in `keep`.
  void keep_only(const std::set<std::string>& keep);

  // A seat's side: runs what is due for the peer on `b`; the failure that says the
  // connection is gone (it is also handed to `failed`).
  qel::Result<void, platform::IoError> run(SeatKind kind, const std::string& peer, client::BrokerClient& b);

 private:
  // One connection's state.
  struct Gen {
    std::uint64_t conn_id = 0;
    std::map<std::string, notif::PushLedger> live, bulk;
    std::set<std::string> whole_sent;  // subnets whose rows from before went whole (bulk only)
    std::set<std::string> primed;      // subnets whose live ledger has its start (under m_)
    // The store's last write when the connection began: the live seat takes what follows.
    std::optional<std::int64_t> live_from;
  };
  struct Lane {
    std::shared_ptr<Gen> gen;
    std::vector<std::pair<std::string, LaneDue>> live_due, bulk_due;
    FeedFailures live_failures, bulk_failures;  // each its own kind's seat only
  };
  using Due = std::vector<std::pair<std::string, LaneDue>>;

  // The peer's lane on `conn_id`, under m_; a lane of another connection begins again.
  Lane& lane_on_locked(const std::string& peer, std::uint64_t conn_id);

  qel::Result<void, platform::IoError> run_live(const std::string& peer, client::BrokerClient& b, Gen& gen,
                                               const Due& due, FeedFailures& failures);
  qel::Result<void, platform::IoError> run_bulk(const std::string& peer, client::BrokerClient& b, Lane& lane,
                                               Gen& gen, const Due& due);
  // A pull another peer's holds the node's one store for: tried again at the peer's
  // next bulk round, never waited for.
  qel::Result<void, platform::IoError> later(Lane& lane, const std::string& subnet, const LaneDue& due);
  // Where the live seat's notifications of `subnet` begin on this connection, set once.
  qel::Result<void, platform::IoError> prime(Gen& gen, const std::string& subnet);
  qel::Result<void, platform::IoError> whole_notifs(client::BrokerClient& b, Gen& gen, const std::string& subnet);
  void unsendable(const std::string& id, std::size_t size);

  std::shared_ptr<feeds::RegistryHost> host_;
  const wire::SyncPullFeed sync_feed_;
  const selfupdate::ReleaseFeed release_feed_;
  Failed failed_;

  std::mutex m_;
  std::shared_ptr<const RegistryView> registry_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
  std::set<std::string> unsendable_said_;
  // One node's git store and release staging: a pull into each goes one at a time, and
  // a peer that finds one running skips it until its next period rather than waiting.
  std::mutex sync_seat_, release_seat_;
};

}  // namespace qel::brain::pump

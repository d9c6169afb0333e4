#include "brain/pump/lane_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "brain/feeds/peer_rows.hpp"
#include "brain/feeds/registry_host.hpp"
#include "brain/pump/notif_push.hpp"
#include "brain/pump/peer_round.hpp"
#include "brain/pump/pump.hpp"
#include "brain/pump/sync_pull_job.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/epoch.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain::pump {

using client::BrokerClient;
using platform::IoError;
using platform::IoKind;
using proto::oneline::emit;

namespace {

// The notification store's last write.
qel::Result<std::int64_t, IoError> store_top() {
  auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
  if (!db) return std::unexpected(platform::io_error(IoKind::Other, db.error().text()));
  auto top = store::notif_store::last_write(*db);
  if (!top) return std::unexpected(platform::io_error(IoKind::Other, top.error().text()));
  return *top;
}

// How far back a run that began with its node looks for what the node wrote as it started.
constexpr std::int64_t kStartWritesLookedAt = 256;

// When this node's daemon began (its pid file, written as it starts), in ms since the
// Unix epoch; none when unread.
std::optional<std::int64_t> daemon_began_ms() {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(client::pid_path(), ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
      .count();
}

// Where the run's live rows begin: the store's last write, or, in a run that began with
// its node within the run's first dials, its last before the node began, so that a
// notice written as the node starts (before its pump runs) goes ahead of the whole sets
// too. A run after another (its brain or its pump started again) is not its node
// starting: what was written before it is the whole sets', however young the node.
qel::Result<std::int64_t, IoError> run_top(bool with_node) {
  auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
  if (!db) return std::unexpected(platform::io_error(IoKind::Other, db.error().text()));
  const auto now = static_cast<std::int64_t>(platform::clock::now_ms());
  const auto began = with_node ? daemon_began_ms() : std::nullopt;
  auto top = began && now - *began <= std::chrono::milliseconds(kRunsFirstDials).count()
                 ? store::notif_store::last_write_before(*db, *began, kStartWritesLookedAt)
                 : store::notif_store::last_write(*db);
  if (!top) return std::unexpected(platform::io_error(IoKind::Other, top.error().text()));
  return *top;
}

}  // namespace

LaneJobs::LaneJobs(std::shared_ptr<feeds::RegistryHost> host, wire::SyncPullFeed sync_feed,
                   selfupdate::ReleaseFeed release_feed, Told told, bool with_node)
    : host_(std::move(host)),
      sync_feed_(std::move(sync_feed)),
      release_feed_(std::move(release_feed)),
      told_(std::move(told)),
      registry_(std::make_shared<const RegistryView>()) {
  if (auto top = run_top(with_node)) run_top_ = *top;
}

void split_withdrawals(RegistryView& v) {
  for (auto& rec : v.advert)
    if (auto* u = std::get_if<wire::RegistryUpdate>(&rec.v); u && u->withdrawn) v.withdrawals.push_back(std::move(*u));
  std::erase_if(v.advert, [](const wire::RegistryFeedRecord& rec) {
    const auto* u = std::get_if<wire::RegistryUpdate>(&rec.v);
    return u && u->withdrawn;
  });
}

qel::Result<void, IoError> push_registry(const RegistryView& view, const std::string& subnet,
                                         const std::function<bool(std::string_view)>& discoverable, RegistryTold& told,
                                         const std::function<qel::Result<void, IoError>(std::string_view)>& send) {
  auto payload = registry_payload(view.advert, subnet, discoverable);
  RegistryTold now;
  for (const auto& rec : view.advert)
    if (const auto* u = std::get_if<wire::RegistryUpdate>(&rec.v); u && u->subnet == subnet && discoverable(u->endpoint_id))
      now.rows.insert(u->endpoint_id);
  for (const auto& w : view.withdrawals) {
    if (w.subnet != subnet || !(told.rows.contains(w.endpoint_id) || discoverable(w.endpoint_id))) continue;
    auto key = w.endpoint_id + '\n' + std::to_string(w.instance.epoch);
    if (!told.taken.contains(key)) payload += wire::RegistryFeedRecord{w}.to_json() + "\n";
    now.taken.insert(std::move(key));
    // Remembered while it is carried, for the peer's next connections.
    if (told.rows.contains(w.endpoint_id)) now.rows.insert(w.endpoint_id);
  }
  if (payload.empty()) return {};
  if (auto r = send(payload); !r) return r;
  told = std::move(now);
  return {};
}

void LaneJobs::set_registry(RegistryView v) {
  split_withdrawals(v);
  auto fresh = std::make_shared<const RegistryView>(std::move(v));
  std::lock_guard g(m_);
  registry_ = std::move(fresh);
}

LaneJobs::Lane& LaneJobs::lane_on_locked(const std::string& peer, std::uint64_t conn_id) {
  auto& lane = lanes_[peer];
  if (!lane) lane = std::make_shared<Lane>();
  // A new connection starts its feeds afresh, none of its seats resting.
  if (!lane->gen || lane->gen->conn_id != conn_id) {
    lane->gen = std::make_shared<Gen>();
    lane->gen->conn_id = conn_id;
    lane->fresh_seats();
  }
  return *lane;
}

void LaneJobs::connected(const std::string& peer, std::uint64_t conn_id) {
  notif::peer_rows().connected(peer, conn_id);
  std::shared_ptr<Gen> gen;
  bool first = false;
  {
    std::lock_guard g(m_);
    auto& lane = lane_on_locked(peer, conn_id);
    first = met_.insert(peer).second;
    if (lane.gen->live_from) return;
    gen = lane.gen;
  }
  // Where the connection began in the store, read once a connection: a notice written
  // from now on goes on the notices seat, however late either seat first runs. A node
  // that just started has every peer's whole set to push: what it writes meanwhile goes
  // ahead of those too.
  auto began = store_top();
  const bool first_dials = first && Clock::now() - run_began_ <= kRunsFirstDials;
  std::lock_guard g(m_);
  if (began && !gen->live_from) gen->live_from = first_dials && run_top_ ? std::min(*began, *run_top_) : *began;
}

void LaneJobs::gone(const std::string& peer) {
  notif::peer_rows().gone(peer);
  std::lock_guard g(m_);
  auto it = lanes_.find(peer);
  if (it == lanes_.end()) return;
  it->second->gen.reset();
  it->second->fresh_seats();
}

void LaneJobs::keep_only(const std::set<std::string>& keep) {
  std::lock_guard g(m_);
  for (const auto& [peer, lane] : lanes_)
    if (!keep.contains(peer)) notif::peer_rows().gone(peer);
  std::erase_if(lanes_, [&](const auto& kv) { return !keep.contains(kv.first); });
  std::erase_if(met_, [&](const std::string& p) { return !keep.contains(p); });
}

namespace {

void merge(std::vector<std::pair<std::string, LaneDue>>& into, const std::string& subnet, const LaneDue& due) {
  auto it = std::find_if(into.begin(), into.end(), [&](const auto& p) { return p.first == subnet; });
  if (it == into.end())
    into.emplace_back(subnet, due);
  else
    it->second.add(due);
}

}  // namespace

LaneJobs::Kinds LaneJobs::owe(const std::string& peer, std::uint64_t conn_id, const std::string& subnet,
                              const LaneDue& due) {
  const auto now = Clock::now();
  std::lock_guard g(m_);
  auto& lane = lane_on_locked(peer, conn_id);
  Kinds k;
  const std::pair<SeatKind, LaneDue> shares[] = {{SeatKind::Live, {due.registry, due.notif, false}},
                                                 {SeatKind::Notices, {false, due.notif, false}},
                                                 {SeatKind::Bulk, {false, due.notif, due.sync}}};
  for (const auto& [kind, share] : shares) {
    auto& seat = lane.seat(kind);
    if (!share.any() || seat.rest.resting(now)) continue;
    merge(seat.due, subnet, share);
    k.post[static_cast<std::size_t>(kind)] = true;
  }
  return k;
}

qel::Result<void, IoError> LaneJobs::run(SeatKind kind, const std::string& peer, BrokerClient& b) {
  std::shared_ptr<Lane> lane;
  std::shared_ptr<Gen> gen;
  Due due;
  {
    std::lock_guard g(m_);
    auto it = lanes_.find(peer);
    if (it == lanes_.end() || !it->second->gen) return {};
    lane = it->second;
    gen = lane->gen;
    auto& seat = lane->seat(kind);
    due = std::exchange(seat.due, {});
    if (seat.rest.resting(Clock::now())) return {};
  }
  auto& failures = lane->seat(kind).failures;
  qel::Result<void, IoError> r;
  switch (kind) {
    case SeatKind::Live: r = run_live(peer, b, *lane, *gen, due, failures); break;
    case SeatKind::Notices: r = run_notices(peer, b, *gen, due, failures); break;
    case SeatKind::Bulk: r = run_bulk(peer, b, *lane, *gen, due); break;
  }
  settle(kind, peer, *lane, gen, r);
  return r;
}

void LaneJobs::settle(SeatKind kind, const std::string& peer, Lane& lane, const std::shared_ptr<Gen>& gen,
                      const qel::Result<void, IoError>& r) {
  bool news = !r;
  {
    std::lock_guard g(m_);
    // A connection that began since is not this one's to judge.
    if (lane.gen != gen) return;
    auto& rest = lane.seat(kind).rest;
    if (r)
      news = rest.mended();
    else
      rest.failed(Clock::now());
  }
  if (news && told_)
    told_(LaneNews{peer, gen->conn_id, kind, r ? std::nullopt : std::optional<IoError>(r.error())});
}

qel::Result<void, IoError> LaneJobs::run_live(const std::string& peer, BrokerClient& b, Lane& lane, Gen& gen,
                                             const Due& due,
                                             FeedFailures& failures) {
  std::shared_ptr<const RegistryView> view;
  {
    std::lock_guard g(m_);
    view = registry_;
  }
  const auto conn = gen.conn_id;
  for (const auto& [subnet, d] : due) {
    std::vector<FeedJob> jobs;
    if (d.registry)
      jobs.push_back({"registry", [&]() -> qel::Result<void, IoError> {
                        RegistryTold told;
                        {
                          std::lock_guard g(m_);
                          told = {gen.withdrawals_taken[subnet], lane.rows_told[subnet]};
                        }
                        // An endpoint the peer may not discover is not named to it at all.
                        const auto discoverable = [&](std::string_view endpoint) {
                          return view->gate && view->gate->allows_discover(endpoint, peer);
                        };
                        auto r = push_registry(*view, subnet, discoverable, told, [&](std::string_view payload) {
                          return send_one_shot(b, conn, payload, true);
                        });
                        std::lock_guard g(m_);
                        gen.withdrawals_taken[subnet] = std::move(told.taken);
                        lane.rows_told[subnet] = std::move(told.rows);
                        return r;
                      }});
    if (d.notif)
      jobs.push_back({"seals", [&] { return push_seals(b, conn, subnet, true); }});
    if (auto r = run_feed_jobs(jobs, peer, subnet, failures, [](const std::string& line) { emit(line); }); !r)
      return r;
  }
  return {};
}

qel::Result<void, IoError> LaneJobs::run_notices(const std::string& peer, BrokerClient& b, Gen& gen, const Due& due,
                                                FeedFailures& failures) {
  const auto conn = gen.conn_id;
  for (const auto& [subnet, d] : due) {
    // The rows written since the connection began are this seat's, so a new notice never
    // waits behind the whole set; while the store cannot be read they are the bulk
    // seat's, which carries every row.
    if (!d.notif || !prime(gen, subnet)) continue;
    notif::PushLedger* ledger = nullptr;
    {
      std::lock_guard g(m_);
      ledger = &gen.live[subnet];
    }
    const FeedJob job{"notifications", [&, ledger] {
                        // A page that failed goes again from where this push began, not
                        // from the whole: the rows from before are the bulk seat's.
                        const auto from = ledger->upto();
                        auto r = push_notifs(
                            b, conn, subnet, *ledger,
                            [&](const std::string& id, std::size_t size) { unsendable(id, size); }, peer, true);
                        if (!r) {
                          (void)ledger->start(conn);
                          ledger->sent_upto(from);
                        }
                        return r;
                      }};
    if (auto r = run_feed_jobs({&job, 1}, peer, subnet, failures, [](const std::string& line) { emit(line); }); !r)
      return r;
  }
  return {};
}

qel::Result<void, IoError> LaneJobs::prime(Gen& gen, const std::string& subnet) {
  std::optional<std::int64_t> from;
  {
    std::lock_guard g(m_);
    if (gen.primed.contains(subnet)) return {};
    from = gen.live_from;
  }
  // Where the store could not be read when the connection began, the first seat to run
  // reads it. The bulk seat reads its rows only after this, so none falls between.
  if (!from) {
    auto top = store_top();
    if (!top) return std::unexpected(top.error());
    from = *top;
  }
  std::lock_guard g(m_);
  if (!gen.live_from) gen.live_from = *from;
  if (!gen.primed.insert(subnet).second) return {};
  auto& live = gen.live[subnet];
  (void)live.start(gen.conn_id);
  live.since(*gen.live_from);
  return {};
}

qel::Result<void, IoError> LaneJobs::whole_notifs(BrokerClient& b, Gen& gen, const std::string& peer,
                                                  const std::string& subnet) {
  const auto conn = gen.conn_id;
  if (auto p = prime(gen, subnet); !p) return std::unexpected(p.error());
  // Whether the peer reads lists its label says as the connection begins: until then the
  // whole set would go to it as to an older build, every relayed row whole.
  if (!gen.whole_sent.contains(subnet)) (void)notif::peer_rows().await_label(peer, conn, Clock::now() + kLabelWait);
  // The rows written since the connection began are the notices seat's: sent here too,
  // each would go twice, and a relayed one whole.
  notif::PushLedger* bulk = nullptr;
  {
    std::lock_guard g(m_);
    bulk = &gen.bulk[subnet];
    bulk->through(*gen.live_from);
  }
  auto r = push_notifs(b, conn, subnet, *bulk,
                       [&](const std::string& id, std::size_t size) { unsendable(id, size); }, peer);
  if (r) gen.whole_sent.insert(subnet);
  return r;
}

qel::Result<void, IoError> LaneJobs::later(Lane& lane, const std::string& subnet, const LaneDue& due) {
  std::lock_guard g(m_);
  merge(lane.seat(SeatKind::Bulk).due, subnet, due);
  return {};
}

qel::Result<void, IoError> LaneJobs::run_bulk(const std::string& peer, BrokerClient& b, Lane& lane, Gen& gen,
                                             const Due& due) {
  auto& failures = lane.seat(SeatKind::Bulk).failures;
  const auto conn = gen.conn_id;
  for (const auto& [subnet, d] : due) {
    std::vector<FeedJob> jobs;
    // Once the whole set went, the bulk carries what the peer asks for and the relays
    // due to it: the rows written since are the notices seat's, never behind those.
    if (d.notif && (!gen.whole_sent.contains(subnet) || notif::peer_rows().answers_due(peer)))
      jobs.push_back({"notifications", [&] { return whole_notifs(b, gen, peer, subnet); }});
    if (d.notif)
      jobs.push_back({"release", [&]() -> qel::Result<void, IoError> {
                        std::unique_lock seat(release_seat_, std::try_to_lock);
                        if (!seat) return later(lane, subnet, LaneDue{false, true, false});
                        // The counter is read afresh: the registry host raises the same file.
                        auto epoch = store::epoch::load();
                        return selfupdate::propagate_from_peer(release_feed_, b, epoch, conn, subnet, peer);
                      }});
    if (d.sync)
      jobs.push_back({"sync", [&]() -> qel::Result<void, IoError> {
                        std::unique_lock seat(sync_seat_, std::try_to_lock);
                        if (!seat) return later(lane, subnet, LaneDue{false, false, true});
                        return pull_sync(sync_feed_, b, conn, peer, subnet, *host_);
                      }});
    if (auto r = run_feed_jobs(jobs, peer, subnet, failures, [](const std::string& line) { emit(line); }); !r)
      return r;
  }
  return {};
}

void LaneJobs::unsendable(const std::string& id, std::size_t size) {
  {
    std::lock_guard g(m_);
    if (!unsendable_said_.insert(id).second) return;
  }
  emit("NOTIF_PUSH_SKIP:" + id + ": the row is " + std::to_string(size) +
       " bytes as a record, more than any node takes (at most " + std::to_string(wire::kFirstRecordMax) +
       "); it stays on this node only");
}

}  // namespace qel::brain::pump

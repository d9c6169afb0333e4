#include "brain/pump/pump.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "brain/feeds/notif_feed.hpp"
#include "brain/feeds/peer_rows.hpp"
#include "brain/feeds/registry_host.hpp"
#include "brain/feeds/send_pieces.hpp"
#include "brain/proc/brain_main.hpp"
#include "brain/pump/advert_gate.hpp"
#include "brain/pump/failed_addrs.hpp"
#include "brain/pump/feed_jobs.hpp"
#include "brain/pump/lane_jobs.hpp"
#include "brain/pump/lanes.hpp"
#include "brain/selfupdate/release_propagation.hpp"
#include "brain/pump/seed_rotation.hpp"
#include "brain/pump/seal_push_job.hpp"
#include "brain/pump/sync_pull_job.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_config.hpp"
#include "client/pipe_names.hpp"
#include "client/pump_files.hpp"
#include "client/rest/rest_state.hpp"
#include "net/endpoint/peer_addr.hpp"
#include "net/host/errors.hpp"
#include "net/pump/health.hpp"
#include "platform/chan.hpp"
#include "platform/clock.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/local/node_address.hpp"

namespace qel::brain::pump {

namespace fs = std::filesystem;
namespace pj = proto::json;
using Clock = std::chrono::steady_clock;
using client::BrokerClient;
using platform::IoError;
using platform::IoKind;
using proto::oneline::emit;
using wire::PumpHealth;

std::string_view stage_text(AddressStage s) {
  switch (s) {
    case AddressStage::Cache: return "cache";
    case AddressStage::Roster: return "roster";
    case AddressStage::Discovery: return "discovery";
    case AddressStage::FailedAddrSkipThenDiscovery: return "failed-addr-skip-then-discovery";
    case AddressStage::Unresolved: return "unresolved";
    case AddressStage::FailedAddrSkipThenUnresolved: return "failed-addr-skip-then-unresolved";
  }
  return "unknown";
}

std::chrono::milliseconds heartbeat_gap(std::chrono::milliseconds registry_period) {
  // A period of 0 would rewrite the file on every pass.
  return std::clamp(registry_period, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

PumpPeriods periods_from_config() {
  auto c = client::daemon_config::load();
  PumpPeriods p;
  p.registry = std::chrono::milliseconds(c.registry_pump_period.count());
  p.registry_evict_after = std::chrono::milliseconds(c.registry_evict_after.count());
  p.notif = std::chrono::milliseconds(c.notif_pump_period.count());
  p.sync = std::chrono::milliseconds(c.sync_pull_period.count());
  return p;
}

qel::Result<BrokerClient, std::string> connect_broker(std::string_view pipe) {
  std::optional<std::string> last;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto b = BrokerClient::cold_start_pump(pipe, platform::clock::now_ms(), std::chrono::seconds(30),
                                    client::pump::trace_disabled());
    if (b) return std::move(*b);
    last = b.error().text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(last.value_or("broker never answered"));
}

std::optional<pj::JsonValue> resolve_by_id(std::string_view node_id) {
  auto a = net::endpoint::endpoint_id_from_hex(node_id);
  if (!a) return std::nullopt;
  return net::endpoint::peer_addr_to_json(*a);
}

std::string addr_text(const std::optional<pj::JsonValue>& addr) {
  if (!addr) return "none";
  try {
    return pj::to_compact(*addr);
  } catch (...) {
    return "unprintable";
  }
}

std::string failure_stage(std::string_view reason) {
  constexpr std::string_view prefix = "stage=";
  if (!reason.starts_with(prefix)) return "unknown";
  auto rest = reason.substr(prefix.size());
  auto end = rest.find_first_of(": ");
  if (end == std::string_view::npos) return "unknown";
  auto word = rest.substr(0, end);
  return word.empty() ? "unknown" : std::string(word);
}

bool failure_is_late(std::string_view reason) { return net::nethost::names_past_bound(reason); }

bool failure_keeps_address(std::string_view reason) {
  if (failure_is_late(reason)) return true;
  const auto stage = failure_stage(reason);
  return stage.starts_with("seed-proof") || stage == "roster-exchange";
}

std::chrono::milliseconds next_backoff(std::optional<std::chrono::milliseconds> previous) {
  if (!previous) return std::chrono::seconds(5);
  return std::min<std::chrono::milliseconds>(*previous * 2, std::chrono::seconds(300));
}

std::chrono::milliseconds next_restart_delay(std::chrono::milliseconds previous, std::chrono::milliseconds ran,
                                             const PumpTimes& times) {
  if (std::chrono::duration_cast<std::chrono::seconds>(ran) >=
      std::chrono::duration_cast<std::chrono::seconds>(times.healthy_run))
    return times.initial_delay;
  return std::min(previous * 2, times.restart_cap);
}

bool reconcile_from_roster(store::PeerAddrStore& book, std::string_view own_node,
                           const std::vector<store::RosterEntry>& members) {
  bool changed = false;
  for (const auto& m : members) {
    if (m.pubkey_hex == own_node || !m.address) continue;
    auto id = store::json_id_field(*m.address);
    if (id != m.pubkey_hex) {
      emit("PEERADDR_INVARIANT_REJECT:" + m.pubkey_hex + ": roster entry advertises an address whose id is " +
           id.value_or("none") + " — not reconciled");
      continue;
    }
    if (auto cached = book.addrs.find(m.pubkey_hex); cached != book.addrs.end()) {
      if (store::peer_addrs::is_suspect(book, m.pubkey_hex)) {
        if (failed_addr_known(*m.address)) continue;
      } else if (store::json_id_field(cached->second) == m.pubkey_hex) {
        continue;
      }
    }
    changed = store::peer_addrs::record(book, m.pubkey_hex, *m.address) || changed;
  }
  return changed;
}

bool failure_marks_suspect(const store::PeerAddrStore& book, std::string_view peer,
                           const std::optional<pj::JsonValue>& failed, bool connected) {
  if (connected) return false;
  if (!failed) return true;
  auto held = store::peer_addrs::lookup(book, peer);
  if (!held || *held == *failed) return true;
  // The same transports written in another order are the same address.
  auto a = wire::msg::read_node_address(*held), b = wire::msg::read_node_address(*failed);
  if (!a || !b) return false;
  return a->id == b->id && a->addrs.size() == b->addrs.size() &&
         std::is_permutation(a->addrs.begin(), a->addrs.end(), b->addrs.begin());
}

qel::Result<void, IoError> send_one_shot(BrokerClient& b, std::uint64_t conn_id, std::string_view payload, bool urgent) {
  // No node takes a first record past the bound: it would only be refused there.
  if (auto too_large = wire::first_record_too_large(payload))
    return std::unexpected(platform::io_error(IoKind::InvalidInput, std::move(*too_large)));
  auto opened = client::net_stream_open(b, conn_id, 0, std::nullopt, wire::msg::StreamLifetime::Durable, urgent);
  if (!opened) return std::unexpected(opened.error());
  const auto id = opened->stream_id;
  // In pieces, each far within the local pipe's frame, however long the payload.
  if (auto s = feeds::send_pieces(b, id, payload, kSendPieceMax); !s) return std::unexpected(s.error());
  (void)client::net_stream_retire(b, id, true);
  return {};
}

void migrate_notifs() {
  const auto skip = [](const std::string& e) { emit("NOTIF_MIGRATE_SKIP: " + e); };
  auto db = store::notif_store::open_db_at(store::perch::notifs_db_path());
  if (!db) return skip(db.error().text());
  auto n = store::notif_store::dismiss_update_prompts(*db);
  if (!n) return skip(n.error().text());
  if (*n > 0)
    emit("NOTIF_MIGRATE: auto-dismissed " + std::to_string(*n) +
         " stale qel-update notif(s)");
}

qel::Result<void, IoError> push_seals(BrokerClient& b, std::uint64_t conn_id, std::string_view subnet, bool urgent) {
  std::optional<IoError> failed;
  auto pushed = push_subnet_seals(subnet, [&](std::string_view payload) -> qel::Result<void, std::string> {
    auto r = send_one_shot(b, conn_id, payload, urgent);
    if (!r) failed = r.error();
    return r ? qel::Result<void, std::string>{} : std::unexpected(r.error().text);
  });
  if (pushed) return {};
  return std::unexpected(failed ? *failed : platform::io_error(IoKind::Other, pushed.error()));
}

namespace {

std::uint64_t mono_ms() { return platform::clock::monotonic_ms(); }
std::string stamps() {
  return "wall_ms=" + std::to_string(platform::clock::now_ms()) + " mono_ms=" + std::to_string(mono_ms());
}

bool take_kick(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec);
}

// The broker's connections as the round's transport: requests and job streams on
// one, presence events awaited on the other.
class BrokerTransport final : public PeerTransport {
 public:
  BrokerTransport(BrokerClient& req, BrokerClient& ev) : req_(req), ev_(ev) {}
  qel::Result<void, IoError> send_one_shot(std::uint64_t conn_id, std::string_view payload) override {
    return pump::send_one_shot(req_, conn_id, payload);
  }
  qel::Result<void, IoError> dial_submit(const pj::JsonValue& addr) override {
    return client::net_dial_submit(req_, addr);
  }
  qel::Result<wire::msg::NetPresenceEvent, IoError> next_event(RoundClock::time_point deadline) override {
    for (;;) {
      auto in = ev_.await_reply(deadline);
      if (!in) return std::unexpected(in.error());
      if (auto* e = std::get_if<wire::msg::NetPresenceEvent>(&*in)) return std::move(*e);
    }
  }

 private:
  BrokerClient& req_;
  BrokerClient& ev_;
};

// Address book first, then the peer's roster row (unless that address failed lately),
// then the id alone.
Resolved resolve(const std::string& peer, const store::RosterStore& roster) {
  auto lock = failed_addr_lock();
  const auto book = store::peer_addrs::load_default();
  if (auto a = store::peer_addrs::find(book, peer)) return {*a, AddressStage::Cache};
  bool skipped = false;
  for (const auto& m : roster.members) {
    if (m.pubkey_hex != peer || !m.address) continue;
    if (store::json_id_field(*m.address) != peer) continue;
    if (!failed_addr_known(*m.address)) return {*m.address, AddressStage::Roster};
    skipped = true;
    break;
  }
  if (auto a = resolve_by_id(peer))
    return {*a, skipped ? AddressStage::FailedAddrSkipThenDiscovery : AddressStage::Discovery};
  return {std::nullopt, skipped ? AddressStage::FailedAddrSkipThenUnresolved : AddressStage::Unresolved};
}

// Drops cached rows whose id is not their key; true when the book changed.
bool repair_book(store::PeerAddrStore& book) {
  bool changed = false;
  for (auto it = book.addrs.begin(); it != book.addrs.end();) {
    if (store::json_id_field(it->second) != it->first) {
      emit("PEERADDR_INVARIANT_REPAIR:" + it->first +
           ": dropped a cached row whose address.id does not match its key (no roster repair available)");
      it = book.addrs.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

class Run final : public RoundHooks {
 public:
  Run(std::stop_token stop, std::shared_ptr<feeds::RegistryHost> host, BrokerClient req, BrokerClient ev,
      std::string pipe, bool with_node)
      : stop_(stop),
        host_(std::move(host)),
        req_(std::move(req)),
        ev_(std::move(ev)),
        pipe_(std::move(pipe)),
        with_node_(with_node) {
    ev_.set_wake(events_);
  }

  qel::Result<void, std::string> loop();

  // The round's hooks.
  qel::Result<void, IoError> serve_jobs(std::uint64_t conn_id, const std::string& peer,
                                        const std::string& subnet) override;
  Resolved resolve(const std::string& peer) override {
    if (ask_discovery_.erase(peer))
      if (auto a = resolve_by_id(peer)) return {*a, AddressStage::Discovery};
    return pump::resolve(peer, *cycle_roster_);
  }
  void no_route(const std::string& peer, AddressStage stage) override;
  void dialing(const std::string& peer, AddressStage stage, const pj::JsonValue& addr) override {
    emit("PUMP_DIAL_SUBMIT:" + peer + ":leg=" + std::string(stage_text(stage)) + " addr=" + addr_text(addr) + " " +
         stamps());
  }
  void submit_failed(const std::string& peer, AddressStage stage, const IoError& e) override {
    emit("PUMP_PEER_FAIL:" + peer + ":" + e.text + " leg=" + std::string(stage_text(stage)) + " " + stamps());
    note_failure(peer, "submit");
  }
  void job_failed(const std::string& peer, const IoError& e) override {
    emit("PUMP_PEER_FAIL:" + peer + ":" + e.text + " " + stamps());
  }
  void connected(const wire::msg::NetPresenceEvent& e) override;
  void disconnected(const wire::msg::NetPresenceEvent& e) override {
    if (!round_.connections().count(e.remote_id_hex)) {
      jobs_.gone(e.remote_id_hex);
      stalled_.erase(e.remote_id_hex);
      dropped_.erase(e.remote_id_hex);
    }
    auto ids = round_.connected_ids();
    // The last connection to a target gone is news at once, not at the next dial: the
    // listings read it from the record.
    if (round_.targets().count(e.remote_id_hex) && std::find(ids.begin(), ids.end(), e.remote_id_hex) == ids.end()) {
      note_failure(e.remote_id_hex, "disconnected");
      (void)client::pump::write_health(client::pump::health_path(), health_);
      return;
    }
    net::pump::set_connected_list(health_, std::move(ids));
  }
  void dial_failed(const wire::msg::NetPresenceEvent& e, std::string_view stage, bool connected) override;
  std::optional<RoundClock::duration> wait_slice() const override { return heartbeat_gap_; }
  void still_waiting() override { beat(); }
  // The answers come to the loop, which never waits on one peer.
  bool awaits_dials() const override { return false; }

 private:
  // The heartbeat, when its gap has passed since the last one.
  void beat() {
    const auto now = Clock::now();
    if (heartbeat_last_ && now - *heartbeat_last_ < heartbeat_gap_) return;
    const auto hb = client::pump::heartbeat_path();
    const auto text = std::to_string(platform::clock::now_ms());
    // The temporary is made beside the other scratch files, so that the identity
    // directory sees only the finished file moved in: every watcher of that directory
    // wakes once per beat, not at each step of the write.
    const auto scratch = store::perch::home_dir() / "scratch" / "pump";
    std::error_code ec;
    fs::create_directories(hb.parent_path(), ec);
    fs::create_directories(scratch, ec);
    const auto tmp = scratch / ("pump-heartbeat.json.tmp." + std::to_string(::getpid()) + "-" +
                                std::to_string(platform::fs::next_atomic_seq()));
    if (!platform::fs::write_file_atomic_via(hb, tmp, text, platform::fs::RenamePlan{}))
      (void)store::write_file_atomic_fast(hb, text);
    heartbeat_last_ = now;
  }
  void note_failure(const std::string& peer, const std::string& stage) {
    auto ids = round_.connected_ids();
    net::pump::note_failure(health_, peer, stage, ids, platform::clock::now_ms());
  }
  // Records what a connected peer's feeds are at: `stage` (stalled, dropped again and
  // again), or going well where empty. Whether the record changed.
  bool note_feeds(const std::string& peer, std::string_view stage) {
    auto f = health_.failing.find(peer);
    if (stage.empty()) {
      if (f == health_.failing.end() || !client::pump::connection_stands(f->second)) return false;
      health_.failing.erase(f);
      net::pump::refresh(health_, platform::clock::now_ms());
      return true;
    }
    if (f != health_.failing.end() && f->second == stage) return false;
    note_failure(peer, std::string(stage));
    return true;
  }
  std::optional<std::string> cycle();
  void rebind_self_address(const store::SubnetStore& subnets);
  // The seats' news, taken on the loop: a seat whose work failed rests, and its peer
  // stays connected while its connection stands; one that took nothing for its bound
  // is named stalled until its seat runs well again.
  void take_lane_news();
  // Peers whose work has run long, into the health record; true when that changed.
  bool note_slow();

  std::stop_token stop_;
  std::shared_ptr<feeds::RegistryHost> host_;
  BrokerClient req_;
  BrokerClient ev_;
  std::string pipe_;
  // Poked as the broker's news of a connection arrives: the loop, asleep between
  // periods, wakes for it, so that a peer gone reaches the health record at once and
  // no listing reads a closed connection as live until the next period.
  std::shared_ptr<platform::chan::Wake> events_ =
      std::make_shared<platform::chan::Wake>(platform::chan::Wake::Pollable{});
  PumpHealth health_;
  PumpPeriods periods_ = periods_from_config();
  std::chrono::milliseconds heartbeat_gap_ = heartbeat_gap(periods_.registry);
  wire::SyncPullFeed sync_feed_ = make_sync_feed(periods_.sync);

  PeerRound round_;
  BrokerTransport net_{req_, ev_};
  const store::RosterStore* cycle_roster_ = nullptr;

  std::optional<Clock::time_point> registry_last_;
  std::optional<Clock::time_point> notif_last_;
  std::optional<Clock::time_point> heartbeat_last_;
  bool registry_due_ = false;
  bool notif_due_ = false;
  std::optional<Clock::time_point> sync_last_;
  bool sync_due_ = false;
  // Handed to the jobs that number their operations; none of the running jobs does yet.
  std::uint64_t op_counter_ = 0;
  // Peers connected since the last registry push -> the subnets already pushed to them.
  std::map<std::string, std::set<std::string>> fresh_;
  bool retarget_ = false;
  // The subnet store as last seen (write time): a join or a leave is acted on at once.
  std::optional<fs::file_time_type> subnets_seen_;
  // Peers whose known address went unanswered for a whole dial: their next dial asks
  // discovery where they are now, since a peer that came back on another port is as
  // silent there as a busy one.
  std::set<std::string> ask_discovery_;

  std::mutex lane_news_m_;
  std::vector<LaneNews> lane_news_;
  // Peers -> the kinds of their seats that stalled on their connection now.
  std::map<std::string, std::set<SeatKind>> stalled_;
  // Peers -> for each kind of their seats, its failures in a row on their connection now.
  std::map<std::string, std::map<SeatKind, int>> dropped_;
  const bool with_node_;
  LaneJobs jobs_{host_, make_sync_feed(periods_.sync), selfupdate::release_feed_new(),
                 [this](LaneNews n) {
                   {
                     std::lock_guard g(lane_news_m_);
                     lane_news_.push_back(std::move(n));
                   }
                   events_->poke();
                 },
                 with_node_};
  // Last: its seats stop before what they use goes.
  LanePool<BrokerClient> lanes_{kLaneSeats, [this] { return connect_broker(pipe_); },
                                [this](SeatKind kind, const std::string& peer, BrokerClient& b) {
                                  return jobs_.run(kind, peer, b);
                                },
                                [](SeatKind, const std::string& peer, const std::string& why) {
                                  emit("PUMP_PEER_FAIL:" + peer + ": no broker connection for its feeds: " + why);
                                }};
};

// The peer's due work goes to its seats; nothing here waits on the peer.
qel::Result<void, IoError> Run::serve_jobs(std::uint64_t conn_id, const std::string& peer,
                                           const std::string& subnet) {
  // A connection made since the last registry push gets this node's rows at once.
  bool fresh = false;
  if (auto f = fresh_.find(peer); f != fresh_.end()) fresh = f->second.insert(subnet).second;
  const LaneDue due{registry_due_ || fresh, notif_due_, sync_due_};
  if (!due.any()) return {};
  const auto kinds = jobs_.owe(peer, conn_id, subnet, due);
  for (auto kind : kSeatKinds)
    if (kinds[kind]) lanes_.post(kind, peer);
  return {};
}

void Run::take_lane_news() {
  std::vector<LaneNews> news;
  {
    std::lock_guard g(lane_news_m_);
    news.swap(lane_news_);
  }
  for (const auto& n : news) {
    // Only of the connection the peer holds now: the judgement is its connection's.
    auto c = round_.connections().find(n.peer);
    if (c == round_.connections().end() || c->second != n.conn_id) continue;
    auto& kinds = stalled_[n.peer];
    auto& drops = dropped_[n.peer];
    if (n.error) {
      job_failed(n.peer, *n.error);
      // A write nothing of which moved for its bound: the peer is stalled, and says so.
      if (n.error->is(IoKind::TimedOut))
        kinds.insert(n.kind);
      else
        ++drops[n.kind];
    } else {
      kinds.erase(n.kind);
      drops.erase(n.kind);
    }
    const bool dropping = std::any_of(drops.begin(), drops.end(),
                                      [](const auto& d) { return d.second >= client::pump::kDroppedAfter; });
    const std::string_view stage = !kinds.empty() ? client::pump::kStalledStage
                                   : dropping     ? client::pump::kDroppedStage
                                                  : std::string_view();
    if (kinds.empty()) stalled_.erase(n.peer);
    if (drops.empty()) dropped_.erase(n.peer);
    if (note_feeds(n.peer, stage)) (void)client::pump::write_health(client::pump::health_path(), health_);
  }
}

bool Run::note_slow() {
  // Long past what any period asks: the heartbeat's own measure of a stall, 30 s at least.
  const auto after = std::max<Clock::duration>(3 * periods_.registry, std::chrono::seconds(30));
  const auto now = Clock::now();
  const auto wall = platform::clock::now_ms();
  std::map<std::string, std::uint64_t> slow;
  for (auto kind : kSeatKinds)
    for (const auto& [peer, since] : lanes_.running(kind)) {
      if (now - since < after) continue;
      const auto ran = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
      const auto at = wall > ran ? wall - ran : 0;
      auto& v = slow[peer];
      v = v ? std::min(v, at) : at;
    }
  // A peer's first stamp is kept while it stays slow, so the record changes only when
  // a peer turns slow or goes on again.
  for (auto& [peer, at] : slow)
    if (auto was = health_.slow.find(peer); was != health_.slow.end()) at = was->second;
  if (slow == health_.slow) return false;
  health_.slow = std::move(slow);
  return true;
}

void Run::no_route(const std::string& peer, AddressStage stage) {
  auto before = health_.failing.find(peer);
  bool news = before == health_.failing.end() || before->second != "address-resolution";
  note_failure(peer, "address-resolution");
  if (news)
    emit("PUMP_PEER_FAIL:" + peer + ":stage=address-resolution: no route (leg=" + std::string(stage_text(stage)) +
         ") " + stamps());
}

void Run::connected(const wire::msg::NetPresenceEvent& e) {
  const std::string& peer = e.remote_id_hex;
  fresh_[peer].clear();
  stalled_.erase(peer);
  dropped_.erase(peer);
  // A new connection may have lost what the last one carried: its feeds start afresh.
  if (auto c = round_.connections().find(peer); c != round_.connections().end()) jobs_.connected(peer, c->second);
  // A member we learnt of only now, from its own dial: the targets are read again.
  if (!round_.targets().count(peer)) retarget_ = true;
  if (pj::kind_of(e.remote_addr) != pj::Kind::Null)
    (void)store::peer_addrs::update(store::peer_addrs::path(), peer, e.remote_addr);
  forget_failed_addrs_of_peer(peer);
  health_.failing.erase(peer);
  const auto now = platform::clock::now_ms();
  net::pump::set_connected_list(health_, round_.connected_ids());
  health_.last_dial_ok_ms = now;
  net::pump::refresh(health_, now);
  (void)client::pump::write_health(client::pump::health_path(), health_);
}

void Run::dial_failed(const wire::msg::NetPresenceEvent& e, std::string_view stage, bool connected) {
  const std::string& peer = e.remote_id_hex;
  const std::string reason = e.reason.value_or("dial failed");
  std::optional<pj::JsonValue> addr;
  if (pj::kind_of(e.remote_addr) != pj::Kind::Null) addr = e.remote_addr;
  emit("PUMP_PEER_FAIL:" + peer + ":" + reason + " leg=" + std::string(stage) + " addr=" + addr_text(addr) + " " +
       stamps());
  if (!connected) {
    note_failure(peer, failure_stage(reason));
    // The listings and the send read the record: a dial that failed is news at once.
    (void)client::pump::write_health(client::pump::health_path(), health_);
  }
  if (!connected && failure_is_late(reason) &&
      (stage == stage_text(AddressStage::Cache) || stage == stage_text(AddressStage::Roster)))
    ask_discovery_.insert(peer);
  // A busy peer, or one that answered and failed its proof, is still where we dialled:
  // the address is kept for the dial after.
  if (failure_keeps_address(reason)) return;
  if (addr) note_failed_addr(peer, *addr);
  auto lock = failed_addr_lock();
  // Judged on the book as the mark finds it: an address the daemon recorded meanwhile,
  // where the peer came from, is not the one that failed.
  (void)store::peer_addrs::mark_suspect(store::peer_addrs::path(), peer, [&](const store::PeerAddrStore& book) {
    return failure_marks_suspect(book, peer, addr, connected);
  });
}

// When the endpoint's live address is not what this node's own roster rows say, the
// rows are written afresh and an advertisement is asked for at once.
void Run::rebind_self_address(const store::SubnetStore& subnets) {
  auto status = client::net_status(req_);
  if (!status || pj::kind_of(status->addr) == pj::Kind::Null || subnets.subnets.empty()) return;
  const auto& self = host_->self_node();
  auto roster = store::roster::load();
  bool stale = false;
  for (const auto& s : subnets.subnets) {
    const auto* row = roster.find_member(s.name, self);
    if (!row || !row->address || !(*row->address == status->addr)) stale = true;
  }
  if (!stale) return;
  const auto lease = host_->fast_forward_self(roster);
  const auto label = host_->machine_label().value_or("");
  const auto now = std::to_string(platform::clock::now_secs());
  // Under the roster's lock, on what it holds now: a join saving the rows it was handed
  // since the load above must not lose them to this write.
  auto saved = store::roster::modify([&](store::RosterStore& fresh) {
    // Only the subnets still held: one left since the cycle read the store gets no row back.
    const auto held = store::subnet::held_names();
    bool wrote = false;
    for (const auto& s : subnets.subnets)
      if (held.contains(s.name)) {
        fresh.record_member(s.name, self, label, host_->machine_id(), status->addr, now, lease);
        wrote = true;
      }
    return wrote;
  });
  if (!saved) return;
  client::registryhost::request_advertise_now();
  emit("SELF_ADDR_REBIND:" + self + ": live endpoint address differs from our advertised roster row — re-authored at lease " +
       std::to_string(lease) + ", advertise requested");
}

std::optional<std::string> Run::cycle() {
  const auto subnets = store::subnet::load_store();
  const auto detached = store::subnet_detachments::load();
  const auto roster = store::roster::load();

  if (registry_due_) {
    rebind_self_address(subnets);
    const auto age = static_cast<std::uint64_t>(periods_.registry_evict_after.count());
    (void)host_->repair_evict();
    // A node whose connection stands is not silent: its rows may be on their way behind
    // its other streams.
    const auto standing = round_.connected_ids();
    (void)host_->evict_silent(age, platform::clock::now_ms(), {standing.begin(), standing.end()});
    (void)host_->evict_aged_offline(age, platform::clock::now_ms());
    finish_due_rotations({store::perch::subnet_store_path(), store::perch::rotation_pending_path(),
                          store::perch::notifs_db_path()},
                         platform::clock::now_ms(), [](const std::string& l) { emit(l); });
    std::set<std::string> hosted;
    if (auto l = client::list_sessions(req_))
      for (const auto& s : l->sessions) hosted.insert(s.endpoint);
    jobs_.set_registry({host_->build_advert(store::perch::vunery_dir(), hosted), AdvertGate::take(host_->self_node())});
    fresh_.clear();
  }

  // Targets: the live members of every attached subnet, this node excepted.
  round_.set_targets(pump_targets(subnets, detached, roster, host_->self_node()));
  {
    std::vector<std::string> ids;
    for (const auto& [k, _] : round_.targets()) ids.push_back(k);
    jobs_.keep_only({ids.begin(), ids.end()});
    const auto now = platform::clock::now_ms();
    net::pump::set_targets(health_, ids, now);
    if (auto heard = host_->last_heard_ms(); heard)
      health_.last_registry_admit_ms = std::max(health_.last_registry_admit_ms.value_or(0), heard);
    std::vector<std::string> offline;
    const auto live = host_->live_nodes();
    for (const auto& id : ids)
      if (auto v = live.find(id); v != live.end() && !v->second) offline.push_back(id);
    net::pump::set_node_offline(health_, offline, now);
  }

  cycle_roster_ = &roster;
  auto fatal = round_.run(net_, system_clock(), *this);
  cycle_roster_ = nullptr;
  if (fatal) return fatal;
  net::pump::set_connected_list(health_, round_.connected_ids());
  net::pump::refresh(health_, platform::clock::now_ms());
  (void)client::pump::write_health(client::pump::health_path(), health_);
  return std::nullopt;
}

qel::Result<void, std::string> Run::loop() {
  // The address book learns the roster's addresses and keeps only rows whose id is
  // their key; the node's epoch jumps past any lease its own roster rows carry.
  {
    const auto roster = store::roster::load();
    auto lock = failed_addr_lock();
    (void)store::peer_addrs::modify(store::peer_addrs::path(), [&](store::PeerAddrStore& book) {
      const bool learned = reconcile_from_roster(book, host_->self_node(), roster.members);
      return repair_book(book) || learned;
    });
  }
  (void)host_->fast_forward_self(store::roster::load());
  migrate_notifs();
  // The pace an ask of a peer not yet measured is given: the period peers push notices on.
  notif::peer_rows().set_push_period(periods_.notif);
  health_ = client::pump::load_health(client::pump::health_path());
  // Nothing is connected in a run that just began: the record says so at once, not the
  // peers the last run held, so a listing read before the first cycle is true.
  net::pump::set_connected_list(health_, {});
  (void)client::pump::write_health(client::pump::health_path(), health_);
  op_counter_ = feeds::read_epoch(store::perch::identity_dir() / "pump-ops.json");
  const auto kick = store::perch::identity_dir() / "advertise-now";
  platform::fs::DirWatch kicks(store::perch::identity_dir(), {"advertise-now", "sync-pull-now", "subnet.json"},
                               std::chrono::milliseconds(200));
  const auto subnets_written = [] {
    std::error_code ec;
    auto t = fs::last_write_time(store::perch::subnet_store_path(), ec);
    return ec ? std::optional<fs::file_time_type>() : std::optional(t);
  };
  subnets_seen_ = subnets_written();

  for (;;) {
    if (stop_.stop_requested()) return {};
    beat();
    // Connections peers made and late answers to dials, served as they come. The poke
    // is taken first: news that comes after the drain wakes the wait below.
    (void)events_->take();
    if (auto fatal = round_.take_events(net_, system_clock(), *this)) return std::unexpected(*fatal);
    take_lane_news();
    if (note_slow()) (void)client::pump::write_health(client::pump::health_path(), health_);
    const auto now = Clock::now();
    const auto written = subnets_written();
    const bool subnets_changed = written != subnets_seen_;
    subnets_seen_ = written;
    registry_due_ = take_kick(kick) || subnets_changed || !registry_last_ || now - *registry_last_ >= periods_.registry;
    notif_due_ = !notif_last_ || now - *notif_last_ >= periods_.notif;
    sync_due_ = sync_feed_.pull_requested() || !sync_last_ || now - *sync_last_ >= sync_feed_.period();
    host_->flush_pending();
    const bool retarget = std::exchange(retarget_, false);
    if (!registry_due_ && !notif_due_ && !sync_due_ && !retarget) {
      // Asleep until the next period falls due or a kick file is made.
      auto next = *heartbeat_last_ + heartbeat_gap_;
      for (auto [last, period] : {std::pair{registry_last_, Clock::duration(periods_.registry)},
                                  std::pair{notif_last_, Clock::duration(periods_.notif)},
                                  std::pair{sync_last_, Clock::duration(sync_feed_.period())}})
        if (last) next = std::min(next, *last + period);
      // A merge made on a feed's thread may leave its write waiting: while peers are
      // heard, look again within the flush gap so the files trail memory by about that.
      const auto heard = host_->last_heard_ms();
      if (host_->flush_waiting() || round_.dialing()) next = std::min(next, now + std::chrono::milliseconds(200));
      else if (heard && platform::clock::now_ms() - heard < 60'000) next = std::min(next, now + std::chrono::seconds(1));
      (void)kicks.wait(stop_, next, events_->fd());
      continue;
    }
    if (auto fatal = cycle()) return std::unexpected(*fatal);
    const auto ran = Clock::now();
    if (registry_due_) registry_last_ = ran;
    if (notif_due_) notif_last_ = ran;
    if (sync_due_) sync_last_ = ran;
    // Between cycles a fresh connection gets the registry rows only.
    registry_due_ = notif_due_ = sync_due_ = false;
  }
}

}  // namespace

qel::Result<void, std::string> run(std::stop_token stop, std::shared_ptr<feeds::RegistryHost> host,
                                   const std::string& pipe, bool with_node) {
  auto req = connect_broker(pipe);
  if (!req) return std::unexpected(req.error());
  auto ev = connect_broker(pipe);
  if (!ev) return std::unexpected(ev.error());
  if (auto s = ev->request(wire::msg::NetPresenceSubscribeReq{UINT64_MAX}); !s) return std::unexpected(s.error().text);
  Run r(stop, std::move(host), std::move(*req), std::move(*ev), pipe, with_node);
  return r.loop();
}

void supervise(std::stop_token stop, std::shared_ptr<feeds::RegistryHost> host, const std::string& pipe,
               PumpTimes times, bool with_node) {
  auto delay = times.initial_delay;
  while (!stop.stop_requested()) {
    const auto began = Clock::now();
    qel::Result<void, std::string> r;
    try {
      r = run(stop, host, pipe, std::exchange(with_node, false));
    } catch (const std::exception& e) {
      if (stop.stop_requested()) return;
      emit(std::string("PEER_PUMP_PANIC: ") + e.what());
      r = std::unexpected(std::string());
    } catch (...) {
      if (stop.stop_requested()) return;
      emit("PEER_PUMP_PANIC: <non-string panic>");
      r = std::unexpected(std::string());
    }
    if (stop.stop_requested()) return;
    if (r) emit("PEER_PUMP_EXIT: loop returned without stop — restarting");
    else if (!r.error().empty()) emit("PEER_PUMP_FAIL: " + r.error());
    delay = next_restart_delay(delay, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began),
                               times);
    emit("PEER_PUMP_RESTART: supervised restart in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
    const auto end = Clock::now() + delay;
    while (!stop.stop_requested() && Clock::now() < end)
      std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(200)));
  }
}

}  // namespace qel::brain::pump

namespace qel::brain::pump {

void run_consumer(std::stop_token stop, const proc::NetUp& up) {
  if (!client::daemon_config::load().peer_pump) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return;
  }
  const std::string node = up.feed ? up.feed->node_id_hex : std::string();
  auto host = feeds::RegistryHost::shared(node);
  // Merges write the registry files at most once a second; the pump's passes write
  // what waits (see RegistryHost::flush_after_merge).
  host->set_flush_gap(std::chrono::seconds(1));
  // A brain started again is not its node starting.
  supervise(stop, host, client::broker_socket_name(), {}, up.generation == 0);
}

}  // namespace qel::brain::pump

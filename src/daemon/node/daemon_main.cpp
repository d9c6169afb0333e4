#include "daemon/node/daemon_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/broker/brain_image.hpp"
#include "daemon/node/brain_job.hpp"
#include "daemon/node/brain_proc.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/broker/engine_room.hpp"
#include "client/daemon_config.hpp"
#include "client/daemon_control.hpp"
#include "client/firewall/udp_rule.hpp"
#include "client/deelevate.hpp"
#include "client/digesthub/digest_hub.hpp"
#include "daemon/shellhost/drive_hub.hpp"
#include "daemon/sessions/adapter_apply.hpp"
#include "daemon/sessions/attach_observer.hpp"
#include "daemon/sessions/harness_host.hpp"
#include "daemon/broker/input_requests.hpp"
#include "client/launch.hpp"
#include "daemon/rattach/remote_attach.hpp"
#include "daemon/nethost/net_requests.hpp"
#include "daemon/broker/op_ledger.hpp"
#include "client/pipe_names.hpp"
#include "client/pump_files.hpp"
#include "client/seed_pipe.hpp"
#include "daemon/servehost/lan_host.hpp"
#include "daemon/servehost/serve_docs.hpp"
#include "client/serve_host.hpp"
#include "daemon/node/service_boot.hpp"
#include "daemon/servicehost/host.hpp"
#include "daemon/servicehost/service_pipe.hpp"
#include "daemon/node/store_hold.hpp"
#include "daemon/sessions/register_session_handlers.hpp"
#include "daemon/broker/seal_ceremony.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"
#include "platform/clock.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/test_window.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "proto/served_entry.hpp"
#include "proto/text.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/db/empty_stores.hpp"
#include "store/git/git_locks.hpp"
#include "store/trust/inbound.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/util/store_damage.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/perch_gc.hpp"

namespace qel::daemon {

using proto::oneline::emit;

std::string inbound_reachability_line(std::string_view warning) {
  std::string line = "INBOUND_REACHABILITY: ";
  line += warning;
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

namespace {

using platform::threads::Crew;

// A thread the system will not give ends the daemon's start as it always has: with the
// exception a thread's construction throws.
void must_start(qel::Result<void, platform::IoError> started) {
  if (!started) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

template <class F>
void start_thread(Crew& crew, F&& body) {
  must_start(crew.start("", std::forward<F>(body)));
}

// The port of the endpoint's first bound UDP socket ("addr:port" texts).
std::optional<std::uint16_t> first_bound_port(const std::shared_ptr<NetHost>& net) {
  if (!net) return std::nullopt;
  for (const auto& a : net->local_addrs()) {
    auto colon = a.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(a.data() + colon + 1, a.data() + a.size(), v);
    if (ec == std::errc() && p == a.data() + a.size() && v > 0 && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;
}

// Once the UDP socket is bound: the verdict on inbound reachability for this run, in
// the inbound record, with its warning when it has one.
void spawn_inbound_probe(Crew& crew, std::uint16_t port) {
  start_thread(crew, [port] {
    auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
    if (!exe) return;
    auto verdict = client::firewall::ensure_udp_rule_for_daemon(*exe, port);
    store::inbound::record_verdict(*exe, verdict);
    if (auto warning = store::inbound::verdict_warning(verdict))
      proto::oneline::write_stderr(inbound_reachability_line(*warning));
  });
}

// One pass over the perch tree, report only: what a later `qel endpoint gc` would find.
void perch_census() {
  namespace gc = store::perchgc;
  auto run = gc::collect(store::perch::vunery_dir(), false);
  if (!run.root_listed) {
    emit("PERCH_CENSUS_SKIPPED: perch tree unreadable — nothing classified");
    return;
  }
  std::size_t occupied = 0;
  for (const auto& row : run.rows) occupied += gc::is_occupied(row.verdict) ? 1 : 0;
  emit("PERCH_CENSUS: " + std::to_string(run.rows.size()) + " perch dir(s) — " + std::to_string(occupied) +
       " occupied, " + std::to_string(gc::count_with_verdict(run, gc::Verdict::ResidueReapable)) + " reapable, " +
       std::to_string(gc::count_with_verdict(run, gc::Verdict::ResidueWithSpool)) + " refused (spool), " +
       std::to_string(gc::count_with_verdict(run, gc::Verdict::ResidueEmpty)) +
       " refused (empty); report only, nothing removed (see: qel endpoint gc)");
}

void sweep_stale_locks() {
  auto repo = store::perch::tracked_dir() / ".seed.git";
  for (auto& p : store::git_locks::sweep_stale(repo, std::chrono::seconds(60))) emit("STALE_LOCK_SWEPT:" + p.string());
}

void reset_attachment(const client::DaemonConfig& cfg) {
  // A damaged file is kept as it is (its STORE_DEGRADED line named it): the startup
  // defaults written over it would undo the detaches it holds.
  namespace att = store::subnet_detachments;
  if (!att::damage())
    if (auto s = att::save(att::from_names(cfg.detached_subnets)); !s)
      emit("ATTACHMENT_RESET_FAIL: " + s.error().text + " — serving with all subnets attached");
  std::vector<std::string> names = cfg.detached_subnets;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (auto& n : names) emit("SUBNET_DETACHED:" + n + " (startup default — run: qel subnet attach " + n + ")");
}

// Keeps trying until a network host comes up, then gives it to the broker once.
void retry_net_bind(std::shared_ptr<Broker> broker, Seams seams, Crew& crew, std::stop_token stop) {
  std::uint64_t d = 1;
  for (;;) {
    if (!platform::threads::nap(stop, std::chrono::seconds(d))) return;
    auto host = bring_up_net(seams);
    if (!host) {
      d = 2 * std::min<std::uint64_t>(d, 15);
      emit("NET_BIND_RETRY: net still unavailable, retrying in " + std::to_string(d) + "s");
      continue;
    }
    auto& slot = broker->component<NetComponent>();
    if (!slot.host) {
      auto port = first_bound_port(host);
      host->take_streams(rattach::attach_taker(broker));
      slot.host = std::move(host);
      emit("NET_ATTACHED: net endpoint bound on retry — brain starts the consumers");
      if (port) spawn_inbound_probe(crew, *port);
    }
    return;
  }
}

// ---- the steps of run(), in their order ----

// No inherited session identity; the process's clock origin.
void scrub_process() {
  client::launch::scrub_identity_env();
  (void)platform::clock::monotonic_ms();
}

// An elevated daemon respawns unelevated where it can. A value is run()'s result:
// the elevated copy stops there.
std::optional<qel::Result<void, std::string>> drop_elevation() {
  if (!client::deelevate::is_elevated()) return std::nullopt;
  auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
  if (!exe) return std::unexpected(std::string("the path of the running executable is unknown"));
  auto de = client::deelevate::respawn_unelevated(*exe, {"daemon", "run", "--detached"});
  using K = client::deelevate::DeelevateOutcome::Kind;
  if (de.kind == K::Failed)
    return std::unexpected("DEELEVATE_FAIL: " + de.error.text +
                           " — refusing to serve with the elevated token; run qel from an unelevated shell");
  if (de.kind == K::Respawned) {
    emit("DEELEVATED_RESPAWN: unelevated daemon pid " + std::to_string(de.pid) + "; elevated copy exits");
    return qel::Result<void, std::string>{};
  }
  emit("ELEVATED_DAEMON: no unelevated identity to drop to — serving with the elevated token");
  return std::nullopt;
}

// The seed map, stale git locks, the subnet attachment.
std::shared_ptr<client::seedmap::SeedMap> prepare_home(Crew& crew) {
  auto seeds = std::make_shared<client::seedmap::SeedMap>();
  // A daemon.json that cannot be used is served as the defaults: say so once.
  if (auto fault = client::daemon_config::config_fault())
    emit("DAEMON_CONFIG_UNUSABLE: " + *fault + " — serving with the defaults");
  // Served as no subnets and no members, and never written over until repaired.
  if (auto damage = store::subnet::store_damage()) emit("SUBNET_DEGRADED: " + *damage + " — serving as a member of no subnet");
  if (auto damage = store::roster::damage()) emit("ROSTER_DEGRADED: " + *damage + " — serving with an empty roster");
  for (const auto& d : store::damaged_stores()) emit("STORE_DEGRADED: " + d.damage + " — " + d.fallback);
  // SQLite takes an empty file for a new store, so what it held is gone: said once here,
  // and kept for the status of this run.
  namespace empty = store::empty_stores;
  const auto found_empty = empty::scan();
  for (const auto& f : found_empty) emit("STORE_EMPTIED: " + empty::found_text(f) + " — " + empty::kTaken);
  (void)empty::record(found_empty);
  sweep_stale_locks();
  // The pump's heartbeat and health of an earlier run are not this run's: until this
  // run's pump ticks, the status views show none rather than a stall.
  (void)platform::fs::remove_file(client::pump::heartbeat_path());
  (void)platform::fs::remove_file(client::pump::health_path());
  reset_attachment(client::daemon_config::load());
  start_thread(crew, perch_census);
  return seeds;
}

struct NodeIdentity {
  bool key_loaded = false;
  std::shared_ptr<NetHost> net;
};

// The node key, then the network host when the key is there.
NodeIdentity bring_up_identity(const Seams& seams, Crew& crew) {
  NodeIdentity id;
  if (auto tightened = store::identity::tighten_node_key_mode(store::perch::node_key_path())) emit(*tightened);
  auto key = store::identity::load_or_mint_node_key();
  id.key_loaded = static_cast<bool>(key);
  if (!id.key_loaded) {
    // The reason on a line of its own, so the verdict stays the exact line a reader looks
    // for; both in one write, so that no other thread's line comes between them.
    namespace ol = proto::oneline;
    ol::write_stderr(ol::escape_one_line("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry") +
                     ol::escape_one_line("  reason: " + store::identity::fmt_node_key_error(key.error())));
  } else {
    id.net = bring_up_net(seams);
    if (auto port = first_bound_port(id.net)) spawn_inbound_probe(crew, *port);
  }
  return id;
}

// The broker with its op ledger; none after a BROKER_BIND_FAIL line, since it does
// not serve without the ledger.
std::shared_ptr<Broker> bind_broker() {
  auto made = Broker::make(client::broker_socket_name());
  if (made) {
    if (auto l = broker::install_op_ledger(**made, store::perch::home_dir() / "daemon-effects.log"); !l) {
      (*made)->shutdown();
      made = std::unexpected(l.error());
    }
  }
  if (!made) {
    emit("BROKER_BIND_FAIL: " + made.error().text);
    return nullptr;
  }
  return *made;
}

void register_handlers(Broker& broker, const std::shared_ptr<NetHost>& net, const Seams& seams) {
  nethost::register_net_handlers(broker, net);
  sessionhost::register_session_handlers(broker, 4096);
  broker::register_input_handlers(broker, seams.start_translation);
  register_brain_image_handlers(broker);
  broker::seal_ceremony::register_seal_handlers(broker);
  broker::register_engine_room_handlers(broker);
}

// The accept loop, the net retry when the host is still missing, the endpoint
// autostart.
void start_broker_threads(const std::shared_ptr<Broker>& broker, const NodeIdentity& id,
                          const Seams& seams, Crew& crew, std::stop_token stop) {
  start_thread(crew, [broker, stop] {
    std::stop_callback end(stop, [&broker] { broker->shutdown(); });
    (void)broker->accept_loop(broker);
  });
  if (id.key_loaded && !id.net && seams.net_host_starter)
    start_thread(crew, [broker, seams, &crew, stop] { retry_net_bind(broker, seams, crew, stop); });
  // Attachment changes reach linked shells and idle agents before any endpoint starts.
  start_thread(crew, [broker, stop] {
    attachment::run_observer(stop, [broker] { return attachment::attach_snapshot(*broker); });
  });
  // Which endpoints come back is decided now, before a start is answered, from the
  // setting as it stands: a change made after the answer is for the next start.
  start_thread(crew, [entries = harnesshost::startup_entries()] {
    platform::hold_test_window("QEL_TEST_AUTOSTART_WINDOW", "autostart");
    harnesshost::autostart_endpoints(client::broker_socket_name(), entries);
  });
}

// The docs listener on the node's label; without a usable label HTTP serving is off
// for this run.
void start_web_serving() {
  lanhost::pin_binder_path();
  // The adapters' web roots as the installed adapters stand now.
  if (auto home = store::perch::try_home_dir()) {
    auto now = platform::clock::now_ms();
    auto r = client::servehost::handle_serve_request(*home, client::servehost::ServeRequest{wire::serve::req::Reconcile{}},
                                                      now);
    if (!r)
      emit("SERVE_RECONCILE_FAIL: " + r.error());
    else if (auto* no = std::get_if<wire::serve::res::Refused>(&r->v))
      emit("SERVE_RECONCILE_FAIL: " + no->error);
  }
  auto label = platform::host::machine_label();
  if (!label) {
    emit("WEB_NODE_UNKNOWN: cannot construct node-prefixed URLs; HTTP serving unavailable this run (daemon "
         "continues)");
  } else if (proto::is_reserved_served_name(*label)) {
    emit("WEB_NODE_RESERVED:" + *label +
         ": hostname collides with a reserved HTTP facet; node-prefixed URLs are ambiguous (daemon continues)");
  }
  if (!label) return;
  auto port = docshost::daemon_docs_port();
  auto home = store::perch::home_dir();
  auto up = docshost::start_docs_server({home, home / "docs", *label, client::broker_socket_name()}, port);
  if (up) {
    emit("DOCS_SERVER_UP: " + client::docshost::local_docs_url(*label, *up));
  } else {
    emit(docshost::bind_fail_line(port, up.error().text));
    client::docshost::publish_unbound_reason("port " + std::to_string(port) + ": " + up.error().text);
  }
}

// The broker and what needs it; none when it could not bind.
std::shared_ptr<Broker> start_broker(const NodeIdentity& id, const Seams& seams, Crew& crew,
                                     std::stop_token stop) {
  auto broker = bind_broker();
  if (!broker) return nullptr;
  register_handlers(*broker, id.net, seams);
  if (id.net) id.net->take_streams(rattach::attach_taker(broker));
  start_broker_threads(broker, id, seams, crew, stop);
  start_web_serving();
  return broker;
}

// The digest, drive and tunnel pipes.
void start_side_pipes(Crew& crew, std::stop_token stop) {
  // The digest pipe's end is not reported: without it digests are simply unavailable.
  start_thread(crew, [hub = std::make_shared<client::digesthub::DigestHub>(), stop] {
    (void)client::digesthub::run_server(client::digest_socket_name(), hub, stop);
  });
  auto drive = std::make_shared<drivehub::DriveHub>();
  start_thread(crew, [drive, stop] { drivehub::accept_drive_clients(client::drive_socket_name(), drive, stop); });
  auto tunnels = std::make_shared<tunnelhub::TunnelHub>();
  start_thread(crew, [tunnels, stop] {
    tunnelhub::accept_tunnel_clients(client::tunnel_socket_name(), tunnels,
                                     std::make_shared<tunnelhub::LocalLoopbackStreams>(), stop);
  });
}

struct ServiceBoot {
  std::stop_source stop;      // the services stop with it
  std::future<void> stopped;  // ready once they have
};

// The same host boots the services, answers the service pipe and serves the adapter
// apply's stops and starts.
ServiceBoot boot_services(Broker& broker, Crew& crew, std::stop_token stop) {
  ServiceBoot boot;
  auto services = servicehost::new_host();
  (void)sessionhost::set_adapter_link(broker, services);
  start_thread(crew, [services, stop] { servicehost::serve_pipe(client::service_socket_name(), services, stop); });
  std::promise<void> stopped;
  boot.stopped = stopped.get_future();
  start_thread(crew, [services, services_stop = boot.stop,
                      stopped = std::move(stopped)](std::stop_token ended) mutable {
    // The daemon stops the services as it shuts down; the crew's stop does on any other
    // way out, so that its join does not wait on a stop nobody will request.
    std::stop_callback relay(ended, [services_stop]() mutable { services_stop.request_stop(); });
    service_boot_thread(services, services_stop.get_token(), std::move(stopped));
  });
  return boot;
}

// The brain's supervisor is stopped and joined when the run lets it go.
struct BrainRun {
  std::shared_ptr<BrainJob> job;
  std::stop_source supervisor_stop;
  std::thread supervisor;
  BrainRun() = default;
  BrainRun(const BrainRun&) = delete;
  BrainRun& operator=(const BrainRun&) = delete;
  ~BrainRun() {
    supervisor_stop.request_stop();
    if (supervisor.joinable()) supervisor.join();
  }
};

void start_brain(BrainRun& run, const std::shared_ptr<Broker>& broker, std::shared_ptr<BrainJob> job) {
  run.job = std::move(job);
  auto supervisor = brain::spawn_supervisor(run.supervisor_stop.get_token(), run.job, broker);
  run.supervisor = std::move(supervisor.thread);
  (void)set_supervisor_link(*broker, supervisor.restart_request);
}

// The daemon's threads, joined as run() ends however it ends: the stop they watch is
// requested first.
class DaemonThreads {
 public:
  explicit DaemonThreads(std::stop_source& stop) : stop_(stop) {}
  DaemonThreads(const DaemonThreads&) = delete;
  DaemonThreads& operator=(const DaemonThreads&) = delete;
  ~DaemonThreads() {
    stop_.request_stop();
    crew.stop();
    crew.join();
  }
  Crew crew;

 private:
  std::stop_source& stop_;
};

// daemon.pid (decimal, no line end), then the seed pipe on this thread until a stop.
// The pid file is written only once the seed pipe is ours, so that a second daemon
// on a home that already has one does not take over its pid file.
qel::Result<void, platform::IoError> serve_seed_pipe(const std::shared_ptr<client::seedmap::SeedMap>& seeds,
                                                       std::stop_token stop) {
  auto listener = client::seedmap::bind_server(client::seed_socket_name());
  if (!listener) return std::unexpected(listener.error());
  (void)platform::fs::write_file(client::pid_path(), std::to_string(::getpid()));
  qel::Result<void, platform::IoError> served;
  {
    std::stop_callback end(stop, [&listener] { listener->shutdown(); });
    served = client::seedmap::serve(*listener, seeds, client::servehost::serve_request_frame);
  }
  // A requested stop shut the listener: that is a stop, not a failure.
  if (!served && stop.stop_requested()) return {};
  return served;
}

// No more brains, the adapter services stopped (bounded), the brain tree killed.
void shut_down(BrainRun& brain, ServiceBoot& boot) {
  brain.supervisor_stop.request_stop();
  boot.stop.request_stop();
  (void)boot.stopped.wait_for(std::chrono::seconds(2));
  brain_job::terminate(brain.job);
  // The brain is gone with its tree: its readiness must not outlive it.
  (void)platform::fs::remove_file(brain::ready_path());
}

// This daemon's hold on the state home, with the record of where its sockets are; the
// record goes as the daemon stops, before the lock is let go.
struct HomeClaim {
  std::optional<platform::FileLock> lock;
  HomeClaim(const HomeClaim&) = delete;
  HomeClaim& operator=(const HomeClaim&) = delete;
  explicit HomeClaim(std::optional<platform::FileLock> l) : lock(std::move(l)) {}
  ~HomeClaim() {
    if (lock) client::forget_socket_dir();
  }
};

// The tests' stand-in for a daemon of a build before the lock and the record: it takes
// and writes neither, and looks for no other daemon.
bool unclaimed_for_tests() {
  const char* v = std::getenv("QEL_TEST_UNCLAIMED_HOME");
  return v && std::string_view(v) == "1";
}

// A daemon killed a moment ago holds the home's lock until its last thread has ended
// (one in a disk write ends only when the write does), though it answers nobody by then:
// a start right after it waits a while for the lock rather than refusing. Well within the
// start window of the command that started this one.
inline constexpr std::chrono::milliseconds kEndingHolderWait{3000};

qel::Result<platform::FileLock, platform::IoError> lock_home() {
  auto lock = client::markers::claim_home();
  if (lock || !lock.error().is(platform::IoKind::WouldBlock) || client::is_running()) return lock;
  emit("DAEMON_CLAIM_WAIT: the lock on the state home " + store::perch::home_dir().string() +
       " is held by a process that answers nothing (a daemon still ending) — waiting up to " +
       std::to_string(kEndingHolderWait.count() / 1000) + " s for it to let go");
  const auto until = std::chrono::steady_clock::now() + kEndingHolderWait;
  while (!lock && lock.error().is(platform::IoKind::WouldBlock) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = client::markers::claim_home();
  }
  return lock;
}

// Taken before anything of the home is written or bound: with another daemon on it, this
// one ends at once and leaves its files alone.
qel::Result<std::unique_ptr<HomeClaim>, std::string> claim_home() {
  if (unclaimed_for_tests()) return std::make_unique<HomeClaim>(std::nullopt);
  auto lock = lock_home();
  if (!lock) {
    if (lock.error().is(platform::IoKind::WouldBlock)) return std::unexpected(client::markers::already_served_text());
    return std::unexpected("cannot lock " + client::serve_lock_path().string() + ": " + lock.error().text +
                           " — without it a second daemon could serve this home too, so none is started");
  }
  // A daemon of an older build holds no lock, but answers where its pid file shows.
  if (client::is_running()) return std::unexpected(client::markers::already_served_text());
  auto claim = std::make_unique<HomeClaim>(std::move(*lock));
  auto dir = platform::runtime_dir();
  if (dir) {
    if (auto r = client::record_socket_dir(*dir); !r)
      emit("DAEMON_SOCKETS_RECORD_FAIL: " + r.error().text +
           " — commands run with another runtime directory will not find this daemon");
  }
  return claim;
}

// The pid file goes with the daemon that wrote it; one naming another process is left.
void remove_own_pid_file() {
  auto text = platform::fs::read_state_file(client::pid_path());
  if (text && proto::text::trim(*text) == std::to_string(::getpid())) (void)platform::fs::remove_file(client::pid_path());
}

}  // namespace

std::shared_ptr<NetHost> bring_up_net(const Seams& seams) {
  client::DaemonConfig cfg = client::daemon_config::load();
  if (!store::identity::load_or_mint_node_key()) return nullptr;
  if (!seams.net_host_starter) {
    emit("NET_BIND_FAIL: no network host in this build — broker runs net-less");
    return nullptr;
  }
  auto host = seams.net_host_starter(cfg.relay == client::RelaySetting::Disabled);
  if (!host) {
    emit("NET_BIND_FAIL: " + host.error() + " — broker runs net-less");
    return nullptr;
  }
  return *host;
}

void detach_console() { platform::daemonize::detach_console(); }

void drop_pipe_stdio() {
  if (platform::daemonize::stderr_is_pipe()) platform::daemonize::null_stdio();
}

qel::Result<void, std::string> run(const Seams& seams, std::stop_token outer) {
  scrub_process();
  if (auto stopped = drop_elevation()) return *stopped;
  // Nothing is served for a home that cannot hold the node's state.
  if (auto why = store::perch::home_fault()) return std::unexpected(*why);
  // Where the small watcher executable is missing, the job's watcher is a copy of this
  // process: made before the daemon has grown, it holds (and is counted for) little.
  auto job = brain_job::create();
  // After the job: its watcher may be a copy of this process, which must not hold the lock.
  auto claim = claim_home();
  if (!claim) {
    brain_job::terminate(job);
    return std::unexpected(claim.error());
  }
  // Ends with the seed pipe as well as with the caller's stop, so that the listeners
  // (and their socket files) go when the daemon stops.
  std::stop_source own;
  std::stop_callback relay(outer, [&own] { own.request_stop(); });
  const std::stop_token stop = own.get_token();
  DaemonThreads threads(own);
  Crew& crew = threads.crew;
  auto seeds = prepare_home(crew);
  must_start(store_hold::start(crew, stop));
  auto id = bring_up_identity(seams, crew);
  auto broker = start_broker(id, seams, crew, stop);
  if (!broker) {
    // A daemon without its broker serves nothing local: end, so that a start says so.
    if (id.net) id.net->stop();
    own.request_stop();
    brain_job::terminate(job);
    return std::unexpected(std::string("the broker could not bind its socket (BROKER_BIND_FAIL above) — nothing is served"));
  }
  start_side_pipes(crew, stop);
  auto boot = boot_services(*broker, crew, stop);
  BrainRun brain;
  start_brain(brain, broker, std::move(job));
  // The LAN bootstrap requests reach the listener from now on.
  lanhost::install_serve_control();
  auto served = serve_seed_pipe(seeds, stop);
  // The network goes first, so that peers see its connections close at once and its
  // discovery entry is withdrawn.
  if (auto net = broker->component<NetComponent>().host.load()) net->stop();
  if (id.net) id.net->stop();
  shut_down(brain, boot);
  own.request_stop();
  remove_own_pid_file();
  if (!served) return std::unexpected(served.error().text);
  return {};
}

int run_node(const Seams& seams) {
  auto r = run(seams);
  if (!r) {
    proto::oneline::write_stderr("DAEMON_EXIT: " + r.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace qel::daemon

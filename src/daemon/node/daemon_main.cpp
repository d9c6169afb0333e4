#include "daemon/node/daemon_main.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "daemon/broker/brain_image.hpp"
#include "daemon/node/brain_job.hpp"
#include "daemon/node/brain_proc.hpp"
#include "daemon/broker/broker.hpp"
#include "client/daemon_config.hpp"
#include "client/deelevate.hpp"
#include "daemon/shellhost/drive_hub.hpp"
#include "daemon/sessions/harness_host.hpp"
#include "daemon/broker/input_requests.hpp"
#include "client/launch.hpp"
#include "daemon/nethost/net_requests.hpp"
#include "daemon/broker/op_ledger.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "daemon/servehost/serve_docs.hpp"
#include "client/serve_host.hpp"
#include "daemon/node/service_boot.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"
#include "platform/clock.hpp"
#include "platform/daemonize.hpp"
#include "platform/fs.hpp"
#include "platform/proc.hpp"
#include "proto/oneline.hpp"
#include "proto/served_entry.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/home/git_locks.hpp"
#include "store/trust/node_key.hpp"
#include "store/home/perch.hpp"

namespace qel::daemon {

using proto::oneline::emit;

namespace {

std::mutex starter_mu;
NetHostStarter net_starter;

NetHostStarter current_starter() {
  std::lock_guard g(starter_mu);
  return net_starter;
}

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// The executable path recorded once for the LAN bootstrap listener.
std::once_flag binder_once;
std::optional<std::string> binder_path;
void pin_binder_path() {
  std::call_once(binder_once,
                 [] { binder_path = platform::proc::image_path(static_cast<std::uint32_t>(::getpid())); });
}

template <class F>
void start_thread(F&& body) {
  std::thread(std::forward<F>(body)).detach();
}

void sweep_stale_locks() {
  auto repo = store::perch::tracked_dir() / ".seed.git";
  for (auto& p : store::git_locks::sweep_stale(repo, std::chrono::seconds(60))) emit("STALE_LOCK_SWEPT:" + p.string());
}

void reset_attachment(const DaemonConfig& cfg) {
  if (auto s = store::subnet_detachments::save(store::subnet_detachments::from_names(cfg.detached_subnets)); !s)
    emit("ATTACHMENT_RESET_FAIL: " + s.error().text + " — serving with all subnets attached");
  std::vector<std::string> names = cfg.detached_subnets;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (auto& n : names) emit("SUBNET_DETACHED:" + n + " (startup default — run: qel subnet attach " + n + ")");
}

// Keeps trying until a network host comes up, then gives it to the broker once.
void retry_net_bind(std::shared_ptr<Broker> broker) {
  std::uint64_t d = 1;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(d));
    auto host = bring_up_net();
    if (!host) {
      d = 2 * std::min<std::uint64_t>(d, 15);
      emit("NET_BIND_RETRY: net still unavailable, retrying in " + std::to_string(d) + "s");
      continue;
    }
    auto& slot = broker->component<NetComponent>();
    if (!slot.host) {
      slot.host = std::move(host);
      emit("NET_ATTACHED: net endpoint bound on retry — brain starts the consumers");
    }
    return;
  }
}

}  // namespace

void set_net_host_starter(NetHostStarter starter) {
  std::lock_guard g(starter_mu);
  net_starter = std::move(starter);
}

std::optional<std::string> machine_label_from_env() {
  if (const char* v = std::getenv("COMPUTERNAME")) {
    std::string t = trim(v);
    if (!t.empty()) return t;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string t = trim(host);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::shared_ptr<NetHost> bring_up_net() {
  DaemonConfig cfg = daemon_config::load();
  if (!store::identity::load_or_mint_node_key()) return nullptr;
  auto starter = current_starter();
  if (!starter) {
    emit("NET_BIND_FAIL: no network host in this build — broker runs net-less");
    return nullptr;
  }
  auto host = starter(cfg.relay == RelaySetting::Disabled);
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

std::expected<void, std::string> run() {
  // 1-2: no inherited session identity; the process's clock origin.
  launch::scrub_identity_env();
  (void)platform::clock::monotonic_ms();

  // 3: elevation.
  if (deelevate::is_elevated()) {
    auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
    if (!exe) return std::unexpected(std::string("the path of the running executable is unknown"));
    auto de = deelevate::respawn_unelevated(*exe, {"daemon", "run", "--detached"});
    using K = deelevate::DeelevateOutcome::Kind;
    if (de.kind == K::Failed)
      return std::unexpected("DEELEVATE_FAIL: " + de.error.text +
                             " — refusing to serve with the elevated token; run qel from an unelevated shell");
    if (de.kind == K::Respawned) {
      emit("DEELEVATED_RESPAWN: unelevated daemon pid " + std::to_string(de.pid) + "; elevated copy exits");
      return {};
    }
    emit("ELEVATED_DAEMON: no unelevated identity to drop to — serving with the elevated token");
  }

  // 4-6: seed map, stale git locks, subnet attachment.
  auto seeds = std::make_shared<seedmap::SeedMap>();
  sweep_stale_locks();
  reset_attachment(daemon_config::load());

  // 8: identity and network.
  std::shared_ptr<NetHost> net;
  bool key_loaded = static_cast<bool>(store::identity::load_or_mint_node_key());
  if (!key_loaded) {
    emit("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry");
  } else {
    net = bring_up_net();
  }

  // 9-17: the broker and what needs it.
  std::shared_ptr<Broker> broker;
  auto made = Broker::make(broker_socket_name());
  if (made) {
    // The broker does not serve without its op ledger.
    if (auto l = broker::install_op_ledger(**made, store::perch::home_dir() / "daemon-effects.log"); !l) {
      (*made)->shutdown();
      made = std::unexpected(l.error());
    }
  }
  if (auto& b = made; !b) {
    emit("BROKER_BIND_FAIL: " + b.error().text);
  } else {
    broker = *b;
    broker::register_net_handlers(*broker, net);
    broker::register_session_handlers(*broker, 4096);
    broker::register_input_handlers(*broker);
    register_brain_image_handlers(*broker);
    start_thread([broker] { (void)broker->accept_loop(broker); });
    if (key_loaded && !net && current_starter()) start_thread([broker] { retry_net_bind(broker); });
    start_thread([] { harnesshost::autostart_endpoints(broker_socket_name()); });
    pin_binder_path();
    auto label = machine_label_from_env();
    if (!label) {
      emit("WEB_NODE_UNKNOWN: cannot construct node-prefixed URLs; HTTP serving unavailable this run (daemon "
           "continues)");
    } else if (proto::is_reserved_served_name(*label)) {
      emit("WEB_NODE_RESERVED:" + *label +
           ": hostname collides with a reserved HTTP facet; node-prefixed URLs are ambiguous (daemon continues)");
    }
    if (label) {
      auto port = docshost::daemon_docs_port();
      auto home = store::perch::home_dir();
      auto up = docshost::start_docs_server({home, home / "docs", *label, broker_socket_name()}, port);
      if (up)
        emit("DOCS_SERVER_UP: " + docshost::local_docs_url(*label, *up));
      else
        emit("DOCS_SERVER_BIND_FAIL: port " + std::to_string(port) + ": " + up.error().text +
             " — HTTP serving unavailable this run (daemon continues)");
    }
  }

  // 18-21: side pipes.
  auto drive = std::make_shared<drivehub::DriveHub>();
  start_thread([drive] { drivehub::accept_drive_clients(drive_socket_name(), drive); });
  if (broker) {
    auto tunnels = std::make_shared<tunnelhub::TunnelHub>();
    start_thread([tunnels] { tunnelhub::accept_tunnel_clients(tunnel_socket_name(), tunnels,
                                         std::make_shared<tunnelhub::LocalLoopbackStreams>());
    });
  }

  // 22: service boot.
  auto services = idle_service_host();
  auto services_stop = std::make_shared<std::atomic<bool>>(false);
  auto services_done = std::make_shared<std::atomic<bool>>(false);
  start_thread([services, services_stop, services_done] {
    service_boot_thread(services, services_stop, services_done);
  });

  // 23: the brain.
  auto job = brain_job::create();
  auto supervisor_stop = std::make_shared<std::atomic<bool>>(false);
  auto supervisor = brain::spawn_supervisor(supervisor_stop, job, broker);
  supervisor.thread.detach();
  if (broker) (void)set_supervisor_link(*broker, supervisor.restart_request);

  // 24-25: daemon.pid (decimal, no line end), then the seed pipe on this thread until
  // a stop. The pid file is written only once the seed pipe is ours, so that a second
  // daemon on a home that already has one does not take over its pid file.
  std::expected<void, platform::IoError> served;
  if (auto listener = seedmap::bind_server(seed_socket_name()); !listener) {
    served = std::unexpected(listener.error());
  } else {
    (void)platform::fs::write_file(pid_path(), std::to_string(::getpid()));
    served = seedmap::serve(*listener, seed_socket_name(), seeds, servehost::serve_request_frame);
  }

  // Shutdown: no more brains, the adapter services stopped (bounded), the brain tree
  // killed.
  supervisor_stop->store(true);
  services_stop->store(true);
  for (int i = 0; i < 40 && !services_done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  brain_job::terminate(job);
  if (!served) return std::unexpected(served.error().text);
  return {};
}

int run_node() {
  auto r = run();
  if (!r) {
    proto::oneline::write_stderr("DAEMON_EXIT: " + r.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace qel::daemon

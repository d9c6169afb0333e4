/*
 * Keeps the running adapter services in line with what the active adapters declare. reconcile_all
 * stops supervisors that nothing declares any longer and brings up missing ones through
 * ensure_started, which sweeps up a leftover process and then gives the service a thread of its
 * own. That thread reports back only through shared state: it files a latch if it gives up, then
 * raises `finished`, and the next is_supervised joins it and drops its entry. For an update,
 * quiesce raises the hold and ends the service; release_and_start lowers the hold and reconciles
 * again.
 */
#include "daemon/servicehost/host.hpp"

#include <chrono>
#include <fstream>

#include "daemon/servicehost/supervisor.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/perch.hpp"

namespace qel::daemon::servicehost {

namespace {

using Clock = std::chrono::steady_clock;

std::string key_of(std::string_view option) { return store::perch::safe_segment(option); }

// "mail:work" gives "mail"; without a colon find returns npos and substr keeps everything, so a
// bare adapter name maps to itself.
std::string_view adapter_part(std::string_view option) { return option.substr(0, option.find(':')); }

std::string outcome_pairs_name(ServiceOutcome o) { return std::string(outcome_log_name(o)); }

std::vector<std::pair<std::string, std::string>> as_pairs(const std::vector<OptionOutcome>& outcomes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& o : outcomes) out.emplace_back(o.option, outcome_pairs_name(o.outcome));
  return out;
}

}  // namespace

void LatchTable::insert(std::string_view option, LatchRecord r) {
  std::lock_guard g(mu);
  rows[key_of(option)] = std::move(r);
}

std::string_view outcome_log_name(ServiceOutcome o) {
  switch (o) {
    case ServiceOutcome::Started: return "Started";
    case ServiceOutcome::AlreadyRunning: return "AlreadyRunning";
    case ServiceOutcome::Held: return "Held";
    case ServiceOutcome::BindDeferred: return "BindDeferred";
    case ServiceOutcome::Latched: return "Latched";
    case ServiceOutcome::StartupFault: return "StartupFault";
    case ServiceOutcome::Unrecognized: return "Unrecognized";
  }
  return "Unrecognized";
}

std::optional<std::string> read_advisory(const std::filesystem::path& service_dir) {
  std::ifstream in(service_dir / "status-advisory", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(240, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The cut at 240 bytes can fall inside a multi-byte character, so the bytes are made valid UTF-8
  // before being used as text.
  const auto text = proto::text::to_valid_utf8(bytes);
  auto line = proto::text::trim(proto::text::first_line(text));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

Host::Host() : latches_(std::make_shared<LatchTable>()) {}

Host::~Host() { stop_all(); }

std::shared_ptr<Host> new_host() { return std::make_shared<Host>(); }

// Not a pure query: an entry whose thread has raised `finished` is erased and joined here. True
// means that the supervisor thread is live, which includes the pause between two launches of the
// service.
bool Host::is_supervised(std::string_view option) {
  std::thread finished;
  bool live = false;
  {
    std::lock_guard g(sup_mu_);
    auto it = supervisors_.find(key_of(option));
    if (it == supervisors_.end()) return false;
    live = !it->second.finished->load();
    if (!live) {
      finished = std::move(it->second.thread);
      supervisors_.erase(it);
    }
  }
  if (finished.joinable()) finished.join();
  return live;
}

bool Host::is_held(std::string_view option) {
  std::lock_guard g(holds_mu_);
  auto it = holds_.find(key_of(option));
  return it != holds_.end() && it->second->load();
}

// Creates the flag on first use and hands out the same one from then on, as holds_ entries are not
// erased. The supervisor thread keeps this pointer, so a hold raised later still reaches it.
std::shared_ptr<std::atomic<bool>> Host::hold_flag(std::string_view option) {
  std::lock_guard g(holds_mu_);
  auto& f = holds_[key_of(option)];
  if (!f) f = std::make_shared<std::atomic<bool>>(false);
  return f;
}

std::optional<LatchRecord> Host::latch_of(std::string_view option) {
  std::lock_guard g(latches_->mu);
  auto it = latches_->rows.find(key_of(option));
  if (it == latches_->rows.end()) return std::nullopt;
  return it->second;
}

void Host::clear_latch(std::string_view option) {
  std::lock_guard g(latches_->mu);
  latches_->rows.erase(key_of(option));
}

// Returns once the thread has ended. The entry is moved out under the lock but joined outside it:
// the thread may take about 100 ms to notice the flag and up to 2 s more to see its child die, and
// is_supervised would block for every option meanwhile.
void Host::stop_supervisor(std::string_view option) {
  std::optional<Supervisor> s;
  {
    std::lock_guard g(sup_mu_);
    auto it = supervisors_.find(key_of(option));
    if (it == supervisors_.end()) return;
    s.emplace(std::move(it->second));
    supervisors_.erase(it);
  }
  s->stop->store(true);
  if (s->thread.joinable()) s->thread.join();
}

// Gives the original option names, not the map keys, and as copies, so callers can stop
// supervisors while walking the list.
std::vector<std::string> Host::supervised_options() {
  std::lock_guard g(sup_mu_);
  std::vector<std::string> out;
  for (const auto& [k, s] : supervisors_) out.push_back(s.option);
  return out;
}

qel::Result<bool, std::string> Host::ensure_started(const std::string& option, const std::string& adapter_name,
                                                    const std::string& adapter_dir, const Service& service,
                                                    const std::filesystem::path& service_dir, const Policy& policy) {
  // Held through the sweep as well: orphan_sweep kills the process named in the pid file, and that
  // would be the new child if a second caller got here just after the first had launched it.
  std::lock_guard start(start_mu_);
  if (is_supervised(option)) return false;
  if (auto d = platform::fs::create_dirs(service_dir); !d)
    return std::unexpected("service dir " + service_dir.string() + ": " + d.error().text);
  auto sweep = orphan_sweep(service_dir, option);
  if (sweep.kind == SweepOutcome::Kind::KillFailed || sweep.kind == SweepOutcome::Kind::Unverifiable)
    return std::unexpected("orphan sweep did not clear the option (" + sweep.text() +
                           ") — not starting a second instance");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto hold = hold_flag(option);
  // Captures copies and shared pointers, with no reference to the Host or the arguments, which the
  // thread may outlast. The policy is fixed here, so a changed setting counts from the next start.
  std::thread t([option, adapter_name, adapter_dir, service, service_dir, policy = effective_policy(policy), stop,
                 hold, finished, latches = latches_] {
    auto latch = run(Supervised{option, adapter_name, adapter_dir, service, service_dir, policy, stop, hold});
    // The latch goes in before `finished` is raised, so whoever sees the supervisor as ended can
    // already find the reason.
    if (latch) latches->insert(option, std::move(*latch));
    finished->store(true);
  });
  std::optional<Supervisor> replaced;
  {
    std::lock_guard g(sup_mu_);
    auto& slot = supervisors_[key_of(option)];
    if (slot.thread.joinable()) replaced.emplace(std::move(slot));
    slot = Supervisor{option, stop, finished, std::move(t)};
  }
  // A supervisor whose slot is taken is stopped and joined, not left running unowned.
  if (replaced) {
    replaced->stop->store(true);
    replaced->thread.join();
  }
  // True says that a supervisor thread is under way, not that the service runs; a failed spawn
  // shows up later as a latch.
  return true;
}

std::vector<OptionOutcome> Host::reconcile_all(ReconcileTrigger, const std::optional<std::string>& only,
                                               const Policy& policy) {
  const auto root = store::perch::adapters_dir();
  const auto adapters = runtime::registry::load_all_adapters(root);
  // Stale supervisors: no active adapter declares them any longer.
  for (const auto& option : supervised_options()) {
    const auto name = adapter_part(option);
    if (only && *only != name) continue;
    // The first record with the adapter's name decides, hence the break below. For "mail:work" the
    // name compared is "mail", while the spec is selected with the full option and must still
    // contain a service.
    bool keep = false;
    for (const auto& a : adapters) {
      if (a.record.name != name) continue;
      if (a.record.active) {
        auto m = runtime::registry::select_adapter_spec(adapters, root, option);
        keep = m && m->service.has_value();
      }
      break;
    }
    if (keep) continue;
    proto::oneline::emit("SERVICE_STOPPING:" + option + ": no active adapter declares it any longer");
    stop_supervisor(option);
  }
  std::vector<OptionOutcome> out;
  for (const auto& a : adapters) {
    if (!a.record.active || (only && *only != a.record.name)) continue;
    auto m = runtime::registry::select_adapter_spec(adapters, root, a.record.name);
    if (!m || !m->service) continue;
    const std::string& option = a.record.name;
    // Dropping the latch gives a service that was given up a fresh start, so Latched is not among
    // the outcomes returned here.
    clear_latch(option);
    const bool supervised = is_supervised(option);
    const bool held = is_held(option);
    OptionOutcome o{option, ServiceOutcome::Started, std::nullopt};
    if (supervised || held) {
      // Both can be true while a quiesce waits for the service to exit; Held is reported then.
      o.outcome = held ? ServiceOutcome::Held : ServiceOutcome::AlreadyRunning;
    } else if (m->service->start == runtime::manifest::ServiceStart::Bind) {
      o.outcome = ServiceOutcome::BindDeferred;
    } else {
      auto r = ensure_started(option, a.record.name, a.record.source_dir, *m->service,
                              store::perch::services_dir_for(option), policy);
      if (r) {
        o.outcome = *r ? ServiceOutcome::Started : ServiceOutcome::AlreadyRunning;
      } else {
        proto::oneline::emit("SERVICE_NOT_STARTED:" + option + ": " + r.error());
        o.outcome = ServiceOutcome::StartupFault;
        o.detail = r.error();
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<ServiceStatus> Host::status_report(const std::optional<std::string>& only) {
  const auto root = store::perch::adapters_dir();
  const auto adapters = runtime::registry::load_all_adapters(root);
  std::vector<ServiceStatus> rows;
  for (const auto& a : adapters) {
    if (only && *only != a.record.name) continue;
    auto m = runtime::registry::select_adapter_spec(adapters, root, a.record.name);
    if (!m || !m->service) continue;
    ServiceStatus s;
    s.option = a.record.name;
    s.start = m->service->start == runtime::manifest::ServiceStart::Bind ? "bind" : "boot";
    rows.push_back(std::move(s));
  }
  const std::size_t declared = rows.size();
  // Adds services that still run though no listed row declares them, for example after a manifest
  // lost its service; `start` is not set for these.
  for (const auto& option : supervised_options()) {
    bool listed = false;
    for (std::size_t i = 0; i < declared; ++i) listed = listed || rows[i].option == option;
    if (listed || (only && *only != adapter_part(option))) continue;
    ServiceStatus s;
    s.option = option;
    rows.push_back(std::move(s));
  }
  for (auto& s : rows) {
    if (auto l = latch_of(s.option)) {
      s.latch = l->latch;
      s.detail = l->detail;
    }
    s.supervised = is_supervised(s.option);
    s.held = is_held(s.option);
    s.advisory = read_advisory(store::perch::services_dir_for(s.option));
  }
  return rows;
}

QuiesceOutcome Host::quiesce_option(const std::string& option, const Service& service) {
  // Raised first, so that after_exit takes the coming exit as a quiesce and does not count it as a
  // crash. It stays up on every return path, NotRunning included, until release_hold.
  hold_flag(option)->store(true);
  if (!is_supervised(option)) return QuiesceOutcome::NotRunning;
  const auto dir = store::perch::services_dir_for(option);
  const auto marker = dir / "stop-requested";
  if (auto w = platform::fs::write_file(marker, ""); !w)
    proto::oneline::emit("SERVICE_STOP_MARKER_FAIL:" + option + ": " + w.error().text +
                         " — falling through to the deadline");
  const auto deadline = Clock::now() + std::chrono::milliseconds(service.stop_grace_ms);
  // is_supervised turns false once the service has exited and its thread is done. With a grace of
  // 200 ms that is checked about four times; a grace of 0 goes straight to the forced stop.
  while (Clock::now() < deadline) {
    if (!is_supervised(option)) {
      (void)platform::fs::remove_file(marker);
      return QuiesceOutcome::Cooperative;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  proto::oneline::emit("SERVICE_FORCE_KILL:" + option + ": no cooperative exit within " +
                       std::to_string(service.stop_grace_ms) + "ms");
  stop_supervisor(option);
  (void)platform::fs::remove_file(marker);
  auto rec = read_pid_record(dir);
  if (!rec) return QuiesceOutcome::ForceKilled;
  const auto end = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (rec->gone()) return QuiesceOutcome::ForceKilled;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  proto::oneline::emit("SERVICE_KILL_UNCONFIRMED:" + option +
                       ": still reads alive after the force-kill — REFUSING to report the ground clear");
  return QuiesceOutcome::KillUnconfirmed;
}

void Host::release_hold(const std::string& option) { hold_flag(option)->store(false); }

std::vector<OptionOutcome> Host::release_and_reconcile(const std::string& option, const Policy& policy) {
  // Must come first: under the hold, reconcile_all would report Held and start nothing.
  release_hold(option);
  return reconcile_all(ReconcileTrigger::HoldRelease, std::string(adapter_part(option)), policy);
}

std::vector<std::pair<std::string, std::string>> Host::boot_services(const SupervisionPolicy& policy) {
  return as_pairs(reconcile_all(ReconcileTrigger::Boot, std::nullopt, policy));
}

void Host::stop_all() {
  // Takes one entry per round and locks afresh, so one added in the meantime is caught too.
  // Services are stopped one after another, and their stop times add up.
  for (;;) {
    std::optional<Supervisor> s;
    {
      std::lock_guard g(sup_mu_);
      if (supervisors_.empty()) return;
      auto it = supervisors_.begin();
      s.emplace(std::move(it->second));
      supervisors_.erase(it);
    }
    s->stop->store(true);
    if (s->thread.joinable()) s->thread.join();
  }
}

QuiesceOutcome Host::quiesce(std::string_view adapter) {
  // The grace is the installed manifest's, read as the swap is about to replace it.
  const auto root = store::perch::adapters_dir();
  const auto adapters = runtime::registry::load_all_adapters(root);
  // Stays default-constructed when no manifest declares a service; the hold is raised all the
  // same, with the type's default grace.
  Service s;
  if (auto m = runtime::registry::select_adapter_spec(adapters, root, adapter); m && m->service) s = *m->service;
  return quiesce_option(std::string(adapter), s);
}

void Host::release(std::string_view adapter) { release_hold(std::string(adapter)); }

std::vector<std::pair<std::string, std::string>> Host::release_and_start(std::string_view adapter,
                                                                         const SupervisionPolicy& policy) {
  return as_pairs(release_and_reconcile(std::string(adapter), policy));
}

}  // namespace qel::daemon::servicehost

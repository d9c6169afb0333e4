#include "brain/livehost/livehost.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <system_error>

#include "client/brain_requests.hpp"
#include "client/harness_launch.hpp"
#include "client/pipe_names.hpp"
#include "client/psyche/pulse.hpp"
#include "client/rest/rest_state.hpp"
#include "client/serve_host.hpp"
#include "client/session_end.hpp"
#include "client/shell/shell_consent.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/proctree.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "store/db/registry.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/perch/worker_reap.hpp"

namespace qel::brain::livehost {

namespace {

namespace fs = std::filesystem;
namespace ij = store::info_json;
namespace reg = runtime::registry;
using proto::oneline::emit;

constexpr std::string_view kCaller = "caller=livehost-session-query";

bool is_online(const store::InfoJson& rec) { return rec.status && *rec.status == "online"; }

std::string base_name(const std::string& spec) { return reg::split_spec(spec).first; }

std::optional<std::string> install_dir_for(const Adapters& active, const Path& adapters_dir, const std::string& spec) {
  const auto base = base_name(spec);
  for (const auto& a : active)
    if (a.record.name == base) return install_dir_of(adapters_dir, a.record).string();
  return std::nullopt;
}

void join_worker(PulseWorkerHandle& w) {
  if (w.stop) w.stop->store(true);
  if (w.thread.joinable()) w.thread.join();
}

// Runs the endpoint's pulse until its stop flag is set.
void pulse_worker_thread(client::psyche::PsycheSession session, std::optional<std::string> parent_session_id,
                         std::shared_ptr<std::atomic<bool>> stop, StartReason reason,
                         std::shared_ptr<std::atomic<bool>> finished) {
  try {
    client::deadline::run_pulse(std::move(session), std::move(parent_session_id), stop,
                                reason == StartReason::Update);
  } catch (...) {
    // A worker that fails ends like one that returned: the next pass starts another.
  }
  finished->store(true);
}

// Phase 1: workers whose endpoint went away or is no longer online stop.
void prune_workers(const Path& endpoint_root, LiveHostWorkers& workers) {
  std::vector<std::string> names;
  {
    std::lock_guard g(workers.mu);
    for (const auto& [name, w] : workers.map) names.push_back(name);
  }
  for (const auto& name : names) {
    const auto dir = store::perch::endpoint_dir_in(endpoint_root, name);
    std::error_code ec;
    bool goes = false;
    if (!fs::exists(fs::symlink_status(dir, ec)) || ec) {
      goes = true;
    } else if (auto rec = ij::read(dir)) {
      goes = !is_online(*rec);
    }
    if (!goes) continue;
    PulseWorkerHandle w;
    {
      std::lock_guard g(workers.mu);
      auto it = workers.map.find(name);
      if (it == workers.map.end()) continue;
      w = std::move(it->second);
      workers.map.erase(it);
    }
    join_worker(w);
  }
}

// Wake resumes whose harness never came online, by endpoint directory. A failing
// harness is retried with a growing pause instead of on every pass.
struct WakeTries {
  bool launched = false;
  std::uint32_t failures = 0;
  std::uint64_t next_ms = 0;
  std::string note;
};
constexpr std::uint64_t kWakeRetryBaseMs = 10'000;
constexpr std::uint64_t kWakeRetryMaxMs = 15 * 60'000;

std::map<std::string, WakeTries>& wake_tries() {
  static std::map<std::string, WakeTries> tries;  // only the reconciler's thread touches it
  return tries;
}

void forget_wake_tries(const Path& dir) { wake_tries().erase(dir.string()); }

// ": exit code N, last output: ..." from the ended session's record, or nothing.
std::string last_words(const Path& dir) {
  auto end = client::session_end::read(dir);
  if (!end) return {};
  std::string out;
  if (end->code) out += ", exit code " + std::to_string(*end->code);
  auto lines = client::session_end::last_lines(end->tail, 1);
  if (!lines.empty()) out += ", last output: " + lines.back();
  return out;
}

// Starts the pulse of an online live agent; failures to build it are silent.
void ensure_pulse_worker(const std::string& name, const store::InfoJson& rec, const Path& dir, const Adapters& active,
                         const Path& adapters_dir, LiveHostWorkers& workers, const client::DaemonConfig& settings,
                         StartReason reason) {
  if (!rec.adapter) return;
  const std::string& spec = *rec.adapter;
  auto manifest = reg::select_adapter_spec(active, adapters_dir, spec);
  if (!manifest) {
    (void)ij::set_host_error(dir, "adapter '" + spec +
                                      "' is not a registered/active adapter on this node — register it (qel adapter add)");
    return;
  }
  auto session = client::psyche::PsycheSession::create(*manifest, name, settings,
                                                      install_dir_for(active, adapters_dir, spec));
  if (!session) return;
  (void)ij::set_host_error(dir, std::nullopt);
  session->sweep_stale_signoff();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto parent = rec.session_id.empty() ? std::nullopt : std::optional<std::string>(rec.session_id);
  PulseWorkerHandle w;
  w.stop = stop;
  w.finished = finished;
  try {
    w.thread = std::thread(pulse_worker_thread, std::move(*session), std::move(parent), stop, reason, finished);
  } catch (const std::system_error&) {
    return;  // no thread, no entry: the next pass tries again
  }
  PulseWorkerHandle replaced;
  {
    std::lock_guard g(workers.mu);
    auto& slot = workers.map[name];
    replaced = std::move(slot);
    slot = std::move(w);
  }
  join_worker(replaced);
}

// An offline live agent whose rest intent is active gets its last session back, unless
// its session was ended on request: a wake after a stop brings nothing back by itself.
void consider_wake(const std::string& name, const store::InfoJson& rec, const Path& dir, const Adapters& active,
                   const Path& adapters_dir) {
  if (!rec.rest_state || *rec.rest_state != "active") return;
  if (store::custody::is_stopped(dir)) return;
  const bool in_flight = store::custody::check_resume_custody(dir).first;
  auto last = store::sessions_log::read_last(dir, 1);
  std::optional<std::string> adapter;
  if (!last.empty() && last.back().adapter) adapter = last.back().adapter;
  else if (rec.adapter) adapter = rec.adapter;
  if (in_flight) return;
  if (last.empty() || !adapter) {
    emit("WAKE_RESUME_SKIP:" + name + ": rest intent Active but no prior session to resume (no ledger row) — left as-is");
    return;
  }
  if (!reg::select_adapter_spec(active, adapters_dir, *adapter)) {
    const std::string m = "recorded session adapter '" + *adapter +
                          "' is not a registered/active adapter on this node — register it (qel adapter add)";
    (void)ij::set_host_error(dir, m);
    emit("WAKE_RESUME_REFUSED:" + name + ": " + m);
    return;
  }
  const auto& entry = last.back();
  auto& tries = wake_tries()[dir.string()];
  const auto now = platform::clock::monotonic_ms();
  const auto back_off = [&](const std::string& why) {
    ++tries.failures;
    const auto shift = std::min<std::uint32_t>(tries.failures - 1, 6);
    const auto delay = std::min<std::uint64_t>(kWakeRetryBaseMs << shift, kWakeRetryMaxMs);
    tries.next_ms = now + delay;
    tries.note = "WAKE-resume: " + why + " (" + std::to_string(tries.failures) + " attempt" +
                 (tries.failures == 1 ? "" : "s") + "); next try in " + std::to_string(delay / 1000) +
                 " s — or run `qel endpoint resume " + name + "` once it is fixed";
    (void)ij::set_host_error(dir, tries.note);
    emit("WAKE_RESUME_BACKOFF:" + name + ": " + tries.note);
  };
  if (tries.launched) {
    // The last resume launched but the endpoint never came online.
    tries.launched = false;
    back_off("the harness ended before it came online" + last_words(dir));
  }
  if (now < tries.next_ms) return;
  if (resume_harness(dir, name, *adapter, entry.session_id, entry.cwd, active, adapters_dir, ResumeTrigger::Wake)) {
    tries.launched = true;
  } else {
    auto rec_now = ij::read(dir);
    std::string why = rec_now && rec_now->host_error ? *rec_now->host_error : "the harness could not be launched";
    if (why.starts_with("WAKE-resume ")) why.erase(0, 12);
    back_off(why);
  }
}

bool endpoint_live(const store::InfoJson& rec) {
  if (rec.status) return *rec.status == "online";
  return ij::runs_as_recorded(rec);
}

// The lower-cased file name of a program, cut before its first dot.
std::string program_stem(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

std::string first_word(std::string_view text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = text.find_first_of(" \t\r\n", b);
  return std::string(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

bool default_remove(const Path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return !ec;
}

// ".live-bin.old" when free, else the first free ".live-bin.old-N".
Path free_old_name(const Path& dir) {
  std::error_code ec;
  Path first = dir / ".live-bin.old";
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  for (std::uint64_t n = 1;; ++n) {
    Path p = dir / (".live-bin.old-" + std::to_string(n));
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

// Gone, or not the recorded process (another one reuses the id, or its identity cannot be read).
bool relay_provably_gone(const store::InfoJson& rec, std::uint32_t pid) {
  return !platform::proc::recorded_process_runs(pid, rec.pid_started_at);
}

}  // namespace

StartReason start_reason_from_text(std::string_view text) {
  if (text == "crash") return StartReason::Crash;
  if (text == "update") return StartReason::Update;
  return StartReason::Cold;
}

std::string clock_stamp() {
  return "wall_ms=" + std::to_string(platform::clock::now_ms()) +
         " mono_ms=" + std::to_string(platform::clock::monotonic_ms());
}

LiveHostWorkers::~LiveHostWorkers() {
  // Every worker is asked to stop before the first is waited for: they end together,
  // each within its turn in progress.
  std::map<std::string, PulseWorkerHandle> ending;
  {
    std::lock_guard g(mu);
    ending.swap(map);
  }
  for (auto& [name, w] : ending)
    if (w.stop) w.stop->store(true);
  for (auto& [name, w] : ending) join_worker(w);
}

Path install_dir_of(const Path& adapters_dir, const reg::AdapterRecord& record) {
  // The registry's own copy holds only the manifest and record: programs live where
  // the adapter was registered from, whatever the mode.
  if (!record.source_dir.empty()) return Path(record.source_dir);
  return adapters_dir / record.name;
}

std::optional<SessionCensus> session_census(CensusConnection& c, std::string_view broker_pipe) {
  if (!c.conn) {
    const std::string reason = c.failed_before ? "previous-query-error" : "initial-query";
    // Every census read is bounded, so a wedged broker cannot stall the reconciler.
    auto opened = client::BrokerClient::cold_start_pump(broker_pipe, platform::clock::now_ms(), std::chrono::seconds(10), true);
    if (!opened) {
      emit("BRAIN_CONN_OPEN_FAIL: " + std::string(kCaller) + " reason=" + reason +
           " kind=" + std::string(platform::kind_name(opened.error().kind)) + ": " + opened.error().text + " " +
           clock_stamp());
      return std::nullopt;
    }
    c.conn.emplace(std::move(*opened));
    emit("BRAIN_CONN_OPEN: " + std::string(kCaller) + " reason=" + reason + " policy=reuse-until-query-error " +
         clock_stamp());
  }
  auto reply = client::list_sessions(*c.conn);
  if (!reply) {
    c.conn.reset();
    c.failed_before = true;
    emit("BRAIN_CONN_RETIRED: " + std::string(kCaller) +
         " reason=query-error kind=" + std::string(platform::kind_name(reply.error().kind)) + ": " +
         reply.error().text + " " + clock_stamp());
    return std::nullopt;
  }
  SessionCensus census;
  for (const auto& s : reply->sessions)
    if (!s.endpoint.empty()) census.insert(s.endpoint);
  return census;
}

void wake_pass(const Path& endpoint_root, const Adapters& active, const Path& adapters_dir, LiveHostWorkers& workers,
               const client::DaemonConfig& settings, StartReason reason) {
  prune_workers(endpoint_root, workers);
  const auto names = store::perch::list_endpoint_names(endpoint_root);

  for (const auto& name : names) {
    {
      PulseWorkerHandle done;
      std::unique_lock g(workers.mu);
      auto it = workers.map.find(name);
      if (it != workers.map.end()) {
        if (!it->second.finished || !it->second.finished->load()) continue;
        done = std::move(it->second);
        workers.map.erase(it);
        g.unlock();
        join_worker(done);  // already finished: returns at once
      }
    }
    const auto dir = store::perch::endpoint_dir_in(endpoint_root, name);
    auto rec = ij::read(dir);
    if (!rec || rec->state != "live_agent") continue;
    if (is_online(*rec)) {
      forget_wake_tries(dir);
      ensure_pulse_worker(name, *rec, dir, active, adapters_dir, workers, settings, reason);
    }
    else
      consider_wake(name, *rec, dir, active, adapters_dir);
  }

  const auto ttl = store::perch::worker_age_limit(settings.worker_reap_ttl_secs);
  const auto now = platform::clock::now_ms() / 1000;
  for (const auto& name : names) {
    auto rec = ij::read(store::perch::endpoint_dir_in(endpoint_root, name));
    // A record that cannot be read says nothing about its workers: they stay.
    if (!rec) continue;
    const bool live = endpoint_live(*rec);
    for (const auto& w : store::perch::reap_idle_workers_in(endpoint_root, name, live, ttl, now))
      emit("WORKER_REAPED:" + w + " (parent " + name + ", alive=" + (live ? "true" : "false") + ")");
  }

  for (const auto& name : names)
    if (client::shellhost::has_idle_parked_messages(name, endpoint_root))
      (void)client::shellhost::drain_parked_messages_idle(name, endpoint_root);
}

std::string_view trigger_text(ResumeTrigger t) { return t == ResumeTrigger::Wake ? "WAKE" : "DAEMON_RESTART"; }

bool resume_harness(const Path& endpoint_dir, const std::string& name, const std::string& adapter,
                    const std::string& session_id, const std::optional<std::string>& cwd, const Adapters& active,
                    const Path& adapters_dir, ResumeTrigger trigger) {
  auto manifest = reg::select_adapter_spec(active, adapters_dir, adapter);
  if (!manifest) return false;
  const auto install = install_dir_for(active, adapters_dir, adapter);
  const auto label = platform::host::machine_label();
  const std::string tag(trigger_text(trigger));
  auto launched = client::harnesshost::launch_harness_session(client::broker_socket_name(), name, adapter, session_id,
                                                              *manifest, cwd, true, install, label);
  if (!launched) {
    (void)ij::set_host_error(endpoint_dir, tag + "-resume could not launch the harness: " + launched.error());
    proto::oneline::write_stderr(tag + "_RESUME_FAIL:" + name + ": " + launched.error() + "\n");
    return false;
  }
  if (launched->pid)
    (void)store::custody::claim_resume_custody(endpoint_dir, *launched->pid);
  else
    (void)store::custody::release_resume_custody(endpoint_dir);
  (void)ij::set_host_error(endpoint_dir, std::nullopt);
  proto::oneline::write_stderr(tag + "_RESUME:" + name + ": resuming session " + session_id + " under " + adapter +
                               (launched->pid ? " (pid " + std::to_string(*launched->pid) + ")" : std::string()) +
                               " — online at bind\n");
  return true;
}

void resume_after_daemon_restart(const Path& endpoint_root, const Adapters& active, const Path& adapters_dir) {
  CensusConnection once;
  auto census = session_census(once, client::broker_socket_name());
  if (!census) return;
  for (const auto& name : store::perch::list_endpoint_names(endpoint_root)) {
    const auto dir = store::perch::endpoint_dir_in(endpoint_root, name);
    auto rec = ij::read(dir);
    if (!rec) continue;
    const auto address = store::registry::lookup_live_address(name, endpoint_root);
    const bool held = store::custody::check_resume_custody(dir).first;
    if (!is_online(*rec) || rec->controllable != std::optional<bool>(true) || census->count(name) || address) continue;
    if (held) {
      emit("DAEMON_RESTART_RESUME_REFUSED:" + name +
           ": custody pid still alive — refusing to re-run over a live process (dup guard)");
      continue;
    }
    auto last = store::sessions_log::read_last(dir, 1);
    if (last.empty()) {
      emit("DAEMON_RESTART_RESUME_SKIP:" + name + ": online qel-hosted but no ledger session to resume");
      continue;
    }
    const auto& entry = last.back();
    auto adapter = entry.adapter ? entry.adapter : rec->adapter;
    if (!adapter) {
      emit("DAEMON_RESTART_RESUME_SKIP:" + name + ": no adapter recorded to resume under");
      continue;
    }
    resume_harness(dir, name, *adapter, entry.session_id, entry.cwd, active, adapters_dir,
                   ResumeTrigger::DaemonRestart);
  }
}

void sweep_legacy_psyche(const Path& endpoint_root, const Adapters& active, const Path& adapters_dir) {
  for (const auto& name : store::perch::list_endpoint_names(endpoint_root)) {
    auto rec = ij::read(store::perch::endpoint_dir_in(endpoint_root, name));
    if (!rec || rec->state != "live_agent" || !rec->adapter) continue;
    auto manifest = reg::select_adapter_spec(active, adapters_dir, *rec->adapter);
    if (!manifest || !manifest->session.psyche_init) continue;
    const auto expected = program_stem(first_word(manifest->session.psyche_init->command));
    if (expected.empty()) continue;
    const std::string psyche = name + "-psyche";
    const auto pdir = store::perch::endpoint_dir_in(endpoint_root, psyche, name);
    const auto recorded = ij::read_process(pdir);
    if (!recorded || !platform::proc::recorded_process_runs(recorded->pid, recorded->started_at)) continue;
    const std::uint32_t pid = recorded->pid;
    const auto image = platform::proc::image_file_name(pid);
    bool confirmed = image && program_stem(*image) == expected;
    if (confirmed) {
      const auto cmdline = platform::proc::command_line(pid);
      confirmed = cmdline && cmdline->find(psyche) != std::string::npos;
    }
    const std::string quoted = "`" + psyche + "`";
    if (!confirmed) {
      emit("LEGACY_PSYCHE_SWEEP_DECLINE:" + name + " pid=" + std::to_string(pid) +
           ": no positive match (basename/cmdline did not confirm the " + quoted + " legacy wrapper) — left running");
      continue;
    }
    platform::proctree::kill_tree(pid);
    (void)platform::fs::remove_file(pdir / "info.json");
    (void)platform::fs::remove_file(store::perch::ready_marker_in(pdir));
    emit("LEGACY_PSYCHE_SWEEP_REAP:" + name + " pid=" + std::to_string(pid) +
         ": reaped stranded pre-W3 resident psyche + cleared its stale " + quoted + " ready registration");
  }
}

void sweep_live_bin_dirs(const Path& endpoint_root, const TreeRemover& remove) {
  const TreeRemover& rm = remove ? remove : TreeRemover(default_remove);
  for (const auto& name : store::perch::list_endpoint_names(endpoint_root)) {
    const auto dir = store::perch::endpoint_dir_in(endpoint_root, name);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<Path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto entry = it->path().filename().string();
      const bool current = entry == ".live-bin";
      const bool old = entry.size() >= 13 && entry.starts_with(".live-bin.old");
      std::error_code sec;
      if ((current || old) && fs::is_directory(fs::symlink_status(it->path(), sec))) found.push_back(it->path());
    }
    for (const auto& p : found) {
      if (rm(p)) continue;
      if (p.filename() != ".live-bin") continue;  // older copies wait for the next boot
      const auto aside = free_old_name(dir);
      std::error_code rec;
      fs::rename(p, aside, rec);
      if (rec) {
        emit("LIVE_BIN_GC_DECLINE:" + name + ": " + platform::error_text(rec) +
             " (image-locked, left in place — retried next boot)");
        continue;
      }
      (void)rm(aside);
    }
  }
}

void reconcile_liveness(const Path& endpoint_root, const SessionCensus& census, const Recount& recount) {
  for (const auto& name : store::perch::list_endpoint_names(endpoint_root)) {
    const auto dir = store::perch::endpoint_dir_in(endpoint_root, name);
    auto read = ij::read(dir);
    if (!read) continue;
    const store::InfoJson& rec = *read;
    const bool no_session = !census.count(name);

    if (no_session && (rec.controlled || rec.driven_by || rec.viewer_count)) {
      (void)ij::set_controlled(dir, false);
      (void)ij::set_driven_by(dir, std::nullopt);
      (void)ij::set_viewer_count(dir, 0);
      emit("CONTROL_REAP_NO_SESSION:" + name +
           ": cleared stale controlled/driven_by/viewer_count (no broker session)");
    }

    const bool controllable = rec.controllable == std::optional<bool>(true);
    if (rec.state != "live_agent" && !controllable) {
      const auto* pid = rec.pid.number();
      if (is_online(rec) && rec.controllable == std::optional<bool>(false) && pid && *pid != 0 &&
          !ij::process_live(dir, *pid, rec.pid_started_at)) {
        (void)ij::mark_suspended(dir, rec.session_id);
        emit("HYBRID_SELFHEAL_OFFLINE:" + name + ": non-live-agent row was online with a dead pid");
      }
      continue;
    }

    const bool unbound = rec.status && *rec.status == "unbound";
    if (unbound || (is_online(rec) && controllable)) {
      if (!no_session) continue;
      if (store::custody::check_resume_custody(dir).first) {
        emit("LIVENESS_RECONCILE_DEFER:" + name + ": no broker session but a resume is in flight");
        continue;
      }
      if (store::registry::lookup_live_address(name, endpoint_root)) {
        (void)ij::set_controllable(dir, std::nullopt);
        emit("HOSTING_AUTHORITY_DEMOTED:" + name +
             ": no broker session, but a relay holds the endpoint — demoted to no-claim instead of offlined");
        continue;
      }
      if (recount) {
        auto again = recount();
        if (!again || again->count(name)) continue;
      }
      // A launch still on its way to the broker is in no census: custody is asked again
      // under the record's lock, where a launch claims it before it marks the record unbound.
      auto marked = ij::mark_suspended_unless_held(dir, rec.session_id, [&] {
        if (store::custody::check_resume_custody(dir).first) return true;
        (void)store::custody::release_resume_custody(dir);
        return false;
      });
      if (marked && *marked == ij::GuardedSuspend::Held) {
        emit("LIVENESS_RECONCILE_DEFER:" + name + ": no broker session but a resume is in flight");
        continue;
      }
      if (!marked) (void)store::custody::release_resume_custody(dir);
      if (rec.driven_by) {
        (void)ij::set_driven_by(dir, std::nullopt);
        emit("DRIVEN_BY_SELFHEAL_OFFLINE:" + name + ": cleared stale driven_by (no session)");
      }
      emit("LIVENESS_RECONCILE_OFFLINE:" + name + ": no live broker session (dead harness)");
      continue;
    }

    // A stop killed between its teardown and its stamp-down leaves its custody and the
    // ended session's relay behind, on a record judged by its pid: with no session and
    // no live holder, the stamp-down is finished here.
    if (no_session && !rec.status && store::custody::is_stopped(dir) &&
        !store::custody::check_resume_custody(dir).first) {
      const auto* pid = rec.pid.number();
      if (rec.pid_role != store::PidRole::Relay || !pid || *pid == 0 || !relay_provably_gone(rec, *pid)) continue;
      if (auto marked = ij::mark_suspended(dir, std::string_view(rec.session_id)); !marked || !*marked) continue;
      (void)platform::fs::remove_file(store::perch::ready_marker_in(dir));
      (void)store::registry::remove_row(name, *pid, std::nullopt, endpoint_root);
      client::registryhost::request_advertise_now();
      emit("STOP_CONVERGED:" + name + ": the stop that ended its session did not finish (relay pid " +
           std::to_string(*pid) + " gone) — stamped down");
      continue;
    }
    if (!is_online(rec)) continue;
    const auto* pid = rec.pid.number();
    if (rec.pid_role != store::PidRole::Relay || !pid || *pid == 0) continue;
    if (!relay_provably_gone(rec, *pid)) continue;
    auto changed = ij::mark_suspended_if_pid(dir, rec.session_id, *pid);
    if (!changed) {
      emit("RELAY_DEATH_CONVERGE_FAIL:" + name + ": " + changed.error().text);
      continue;
    }
    if (!*changed) continue;
    (void)platform::fs::remove_file(store::perch::ready_marker_in(dir));
    (void)store::registry::remove_row(name, *pid, std::nullopt, endpoint_root);
    client::registryhost::request_advertise_now();
    emit("RELAY_DEATH_CONVERGED:" + name + ": relay pid " + std::to_string(*pid) +
         " is provably gone — cleared ready marker, address and online stamp");
  }
}

void reconcile_loop(std::stop_token stop, StartReason reason) {
  LiveHostWorkers workers;
  {
    const auto root = store::perch::vunery_dir();
    const auto adapters_dir = store::perch::adapters_dir();
    const auto active = reg::load_all_adapters(adapters_dir);
    sweep_legacy_psyche(root, active, adapters_dir);
    sweep_live_bin_dirs(root);
    resume_after_daemon_restart(root, active, adapters_dir);
  }
  CensusConnection census_conn;
  while (!stop.stop_requested()) {
    if (std::getenv("QEL_LIVEHOST_RECONCILE_DISABLE")) {
      (void)platform::threads::nap(stop, std::chrono::milliseconds(100));
      continue;
    }
    const auto root = store::perch::vunery_dir();
    const auto adapters_dir = store::perch::adapters_dir();
    const auto active = reg::load_all_adapters(adapters_dir);
    const auto settings = client::daemon_config::load();
    if (auto census = session_census(census_conn, client::broker_socket_name()))
      reconcile_liveness(root, *census, [&] { return session_census(census_conn, client::broker_socket_name()); });
    wake_pass(root, active, adapters_dir, workers, settings, reason);
    if (auto home = store::perch::try_home_dir())
      if (auto reaped = client::servehost::reap_served_registry(*home, platform::clock::now_ms()); !reaped)
        proto::oneline::write_stderr("SERVE_REAP_LOCK_FAIL: " + reaped.error() + "\n");
    (void)platform::threads::nap(stop, std::chrono::milliseconds(5000));
  }
}

}  // namespace qel::brain::livehost

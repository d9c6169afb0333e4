/*
 * Fires psyche turns and echo communes for one endpoint on a time grid, from a thread of its own.
 * start_pulse launches run_pulse, which waits for a deadline, reloads a changed manifest and calls
 * run_pulse_turn. That updates the rest state and ingests drop files, and goes on to the turn and
 * the echo only when the turn sentinel's age or an echo edge calls for it. Its report feeds the
 * strike slots and can bring the next deadline forward. The reply sink is shared by the whole
 * process behind a mutex; the stop flag is shared by the thread and its handle.
 */
#include "client/psyche/pulse.hpp"

#include <limits>
#include <mutex>
#include <thread>

#include "client/rest/rest.hpp"
#include "live/context.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "store/context/commune_intent.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::client::deadline {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares against kMax - b because the sum itself could already have wrapped. A wrapped deadline
// would lie in the past and make run_pulse fire without waiting.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The test for zero comes first because it guards the division.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Rounds down, so 1,500,000 ns gives 1 ms, and a zero or negative duration gives 0, which the
// callers' interval handling replaces with the default.
std::uint64_t ms_of(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

}  // namespace

std::filesystem::path anchor_path(const std::string& name) {
  // The name is a harness's session id: it must stay one file name in the home.
  return store::perch::home_dir() / ("deadline-" + store::perch::safe_segment(name) + ".json");
}

// Rounds the elapsed time up to whole intervals. With anchor 1000, interval 5000 and `at` 7000,
// 6000 ms have passed, which is two steps, so the result is 11000. An `at` on a grid point returns
// that point, and one before the anchor returns the anchor.
std::uint64_t grid_at_or_after(std::uint64_t anchor, std::uint64_t interval, std::uint64_t at) {
  if (interval == 0) interval = kDefaultIntervalMs;
  const std::uint64_t since = at > anchor ? at - anchor : 0;
  const std::uint64_t steps = since / interval + (since % interval ? 1 : 0);
  return sat_add(anchor, sat_mul(interval, steps));
}

// The interval comes from the configuration even when a stored anchor is kept, so a changed period
// takes effect across an update restart. A stored file that is missing or unreadable falls back to
// an anchor of now.
qel::Result<DeadlineAnchor, std::string> DeadlineAnchor::load_or_reset(const std::string& name,
                                                                       std::uint64_t interval_ms, bool update_restart,
                                                                       std::uint64_t now_ms) {
  const auto path = anchor_path(name);
  DeadlineAnchor a{now_ms, interval_ms ? interval_ms : kDefaultIntervalMs};
  if (update_restart)
    if (auto text = store::read_state(path))
      if (auto stored = wire::read_deadline_anchor(*text)) a.anchor_ms = stored->anchor_ms;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto w = store::save_state(path, wire::write_deadline_anchor({a.anchor_ms, a.interval_ms}), false); !w)
    return std::unexpected(w.error().text);
  return a;
}

// Takes its own session by value, since it outlives the call that started the thread. The stop
// flag is checked before a turn and while waiting, not inside a turn.
void run_pulse(psyche::PsycheSession session, std::optional<std::string> parent_session_id,
               std::shared_ptr<std::atomic<bool>> stop, bool update_restart) {
  const std::uint64_t configured = ms_of(session.config().pulse_period);
  const std::string name = parent_session_id ? *parent_session_id : "pulse";
  std::uint64_t now = platform::clock::now_ms();
  std::uint64_t anchor = now;
  std::uint64_t interval = configured ? configured : kDefaultIntervalMs;
  // If the anchor cannot be loaded or saved, the pulse still runs, on a grid that starts now with
  // the configured or default interval.
  if (auto a = DeadlineAnchor::load_or_reset(name, configured, update_restart, now)) {
    anchor = a->anchor_ms;
    interval = a->interval_ms;
  }
  std::uint64_t deadline = grid_at_or_after(anchor, interval, platform::clock::now_ms());
  auto kept = psyche::manifest_digest(session);
  session.strikes().seed_from_info();

  while (!stop->load()) {
    now = platform::clock::now_ms();
    bool stopped = false;
    while (now < deadline) {
      if (stop->load()) {
        stopped = true;
        break;
      }
      const std::uint64_t left = deadline - now;
      // Sleeps in slices of at most 10 ms, so a stop request is noticed soon even when the
      // deadline is seconds away; PulseHandle::stop waits in join for that.
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? left : 10));
      now = platform::clock::now_ms();
    }
    if (stopped || stop->load()) break;
    // Done before the turn and on the same thread, so the manifest does not change under a turn
    // through this reload.
    psyche::reload_manifest_if_changed(session, kept);
    auto report = psyche::run_pulse_turn(session, parent_session_id);
    // An outcome of none means that nothing was attempted, and it leaves the slot untouched.
    if (!report.ingest.none()) session.strikes().record(live::Slot::Ingest, report.ingest);
    if (!report.turn.none()) session.strikes().record(live::Slot::Turn, report.turn);
    now = platform::clock::now_ms();
    // The next deadline is strictly later than both the old one and now. With anchor 0 and
    // interval 5000, a turn due at 10000 that ends at 23000 is followed by 25000: the missed
    // points are skipped, not made up.
    const std::uint64_t d = deadline > now ? deadline : now;
    deadline = grid_at_or_after(anchor, interval, sat_add(d, 1));
    // A hint can only bring the deadline forward. The extra millisecond makes up for ms_of
    // rounding down, so the wake does not come before the wait is over: 1200.7 ms left becomes
    // 1201.
    if (report.wake_hint) {
      const std::uint64_t hint = sat_add(sat_add(now, ms_of(*report.wake_hint)), 1);
      if (hint < deadline) deadline = hint;
    }
  }
}

}  // namespace qel::client::deadline

namespace qel::client::psyche {

namespace {

using proto::oneline::emit;
namespace fs = std::filesystem;

// Guards reply_sink, which is set from outside while pulse threads read it.
std::mutex sink_mu;
TurnReplySink reply_sink;

std::optional<store::InfoJson> read_info(const std::string& name) {
  return store::info_json::read(store::perch::endpoint_dir(name));
}

// A missing or Active state just gets its activity time refreshed. Only a Dormant endpoint is
// asked to auto-suspend, after the configured delay; other states are left alone.
void keep_rest_current(const PsycheSession& s, std::uint64_t now) {
  const auto dir = store::perch::endpoint_dir(s.name());
  auto info = rest::read_state(dir);
  if (!info || info->state == rest::RestState::Active) {
    (void)store::info_json::touch_last_active(dir, now);
    return;
  }
  if (info->state != rest::RestState::Dormant) return;
  auto shift = rest::transition(s.name(), rest::RestRequest::AutoSuspend, now, s.config().auto_suspend_after_ms,
                                std::nullopt);
  // The shells are cascaded and the change advertised only when the transition succeeded and
  // reports a change other than 2.
  if (shift && shift->change != 2) {
    rest::cascade_shells(s.name(), *shift);
    registryhost::request_advertise_now();
  }
}

struct Ingest {
  live::TurnOutcome outcome;
  std::vector<live::DropSweepEntry> entries;
};

// Sweeps the commune directory and then the sign-off directory. One failing directory does not
// stop the other, and entries already collected are kept.
Ingest ingest_drop_dirs(const PsycheSession& s, const std::optional<std::string>& cwd, const std::string& project_key,
                        std::uint64_t now) {
  const std::string& name = s.name();
  std::vector<std::string> dirs;
  if (s.commune_dir()) dirs.push_back(*s.commune_dir());
  // When both settings hold the same text the directory is swept once, not twice.
  if (s.signoff_dir() && s.signoff_dir() != s.commune_dir()) dirs.push_back(*s.signoff_dir());
  Ingest out;
  std::optional<std::string> failure;
  for (const auto& dir : dirs) {
    auto resolved = live::resolve_path(dir, cwd ? std::optional<fs::path>(*cwd) : std::nullopt);
    if (!resolved) {
      // An unresolvable directory is skipped without counting as a failure, so it costs no strike.
      // The key holds only the endpoint, so one warning covers both directories.
      warn_once("ingest:" + name, "DROP_INGEST_SKIP:" + name + ": relative drop dir " + dir +
                                      " has no endpoint cwd to resolve against — context ingest skipped until bind "
                                      "records a cwd");
      continue;
    }
    auto swept = live::sweep_drop_dir(*resolved, name, project_key, now, s.config().protection_window_ms);
    if (!swept) {
      const std::string text = "ingest: " + swept.error();
      // The first failure becomes the outcome; later ones are only printed and logged.
      if (!failure) failure = text;
      emit("PSYCHE_INGEST_FAIL:" + name + ": " + text);
      record_io_event(name, "COMMUNE_FAIL", text);
      continue;
    }
    for (auto& e : *swept) {
      if (e.kind == live::DropKind::Commune && !e.deferred) record_io_event(name, "COMMUNE", e.text);
      out.entries.push_back(std::move(e));
    }
  }
  // A commune that really was taken in settles the pending intent, as a finished echo would.
  // Deferred entries do not count, and one match is enough.
  for (const auto& e : out.entries)
    if (e.kind == live::DropKind::Commune && !e.deferred) {
      store::commune_intent::clear(store::perch::endpoint_dir(name));
      break;
    }
  // A failure outranks entries that were ingested. With neither, the outcome keeps its default, as
  // nothing happened.
  if (failure) out.outcome = live::TurnOutcome::failure(*failure);
  else if (!out.entries.empty()) out.outcome = live::TurnOutcome::ok();
  return out;
}

// Needs a manifest with psyche_resume, which run_pulse_turn checks before calling, because the
// budget lookup dereferences it. A custody record decides between resuming the known psyche
// session and seeding a new one.
live::TurnOutcome psyche_turn(const PsycheSession& s, const std::optional<std::string>& parent) {
  const std::string& name = s.name();
  auto info = read_info(name);
  auto rt = s.snapshot_state();
  // The endpoint's environment is added to this turn's own launcher copy, so it does not leak into
  // later snapshots.
  if (info) rt.env.insert(info->read_env.begin(), info->read_env.end());
  const std::string psyche_name = name + "-psyche";
  const auto psyche_perch = store::perch::endpoint_dir(psyche_name, name);
  const auto m = s.manifest_copy();
  const auto budget = runtime::manifest::role_invocation_budget_secs(&*m.session.psyche_resume);
  auto keys = base_role_keys(s, parent);
  if (auto custody = store::custody::read_psyche_custody(psyche_perch)) {
    // A resumed psyche gets an empty context file; the full context block is built only when
    // seeding.
    auto file = write_context_file(psyche_perch, s, "");
    psyche_role_keys(keys, parent, *custody, file);
  } else {
    const auto sid = uuid_v4_text();
    // The new id is stored before the role runs, so that the next turn resumes this session. A
    // failed write is printed and the turn proceeds with the id anyway.
    if (auto w = store::custody::write_psyche_custody(psyche_perch, sid); !w)
      emit("PSYCHE_CUSTODY_WRITE_FAIL:" + name + ": " + w.error().text);
    auto again = read_info(name);
    const auto cwd = again ? again->cwd : std::nullopt;
    auto block = live::build_context_block(name, project_key_for(cwd), drop_file_ref(s, s.commune_dir(), cwd, "commune"),
                                           drop_file_ref(s, s.signoff_dir(), cwd, "signoff"));
    auto file = write_context_file(psyche_perch, s, block && !block->empty() ? *block : "<fresh-psyche/>");
    psyche_role_keys(keys, parent, sid, file);
  }
  auto notifs = store::notif_store::open_db();
  if (!notifs) return live::TurnOutcome::failure("turn: notif store: " + notifs.error().message);
  auto result = live::run_psyche_turn(live::launcher_invoker(std::move(rt)), keys, std::chrono::seconds(budget),
                                      "<pulse/>\n");
  if (result) {
    TurnReplySink sink;
    {
      // The sink is copied under the lock and called after it is released, so a slow sink does not
      // block other endpoints and one that calls set_turn_reply_sink does not deadlock.
      std::lock_guard lock(sink_mu);
      sink = reply_sink;
    }
    if (sink) sink(name, live::parse_turn_replies(*result));
  } else if (auto* ex = std::get_if<live::PsycheTurnError::Exited>(&result.error().v); ex && ex->status == 95u) {
    (void)store::custody::remove_psyche_custody(psyche_perch);
    // Exit status 95 drops the custody record, so the next turn takes the seeding branch with a
    // new id and a full context block. This turn still counts as failed.
    emit("PSYCHE_RESEED:" + name);
  }
  return turn_outcome(result);
}

}  // namespace

void set_turn_reply_sink(TurnReplySink sink) {
  std::lock_guard lock(sink_mu);
  reply_sink = std::move(sink);
}

// Rest state and drop files are handled on each call; the psyche turn and the echo run only when
// due, when the age is unreadable or when an edge was taken.
PulseReport run_pulse_turn(const PsycheSession& s, const std::optional<std::string>& parent_session_id) {
  const std::string& name = s.name();
  const std::uint64_t now = platform::clock::now_ms();
  keep_rest_current(s, now);
  auto info = read_info(name);
  const auto cwd = info ? info->cwd : std::nullopt;
  const auto project_key = project_key_for(cwd);

  PulseReport report;
  auto ingest = ingest_drop_dirs(s, cwd, project_key, now);
  report.ingest = std::move(ingest.outcome);
  report.entries = std::move(ingest.entries);

  // Taken before the age is looked at, so an edge fires the turn even while the sentinel is still
  // waiting.
  const bool edge = live::take_echo_edge(name);
  const auto age = live::turn_sentinel_age(name, std::nullopt, std::chrono::system_clock::now());
  using Age = live::TurnSentinelAge::Kind;
  if (age.kind == Age::Unreadable)
    warn_once("turn-echo-age-unreadable:" + name,
              "TURN_ECHO_AGE_UNREADABLE:" + name +
                  ": the turn sentinel's age could not be read (metadata failure, or a stamp in the future from clock "
                  "skew) — FIRED anyway rather than skipped, because an echo we cannot justify skipping is cheaper "
                  "than a context delta we silently drop");
  // The time left goes back to run_pulse, which can then wake between grid points instead of
  // waiting for the next one.
  if (age.kind == Age::Waiting) report.wake_hint = age.left;
  if (!(age.kind == Age::Due || age.kind == Age::Unreadable || edge)) return report;

  const auto dir = store::perch::endpoint_dir(name);
  live::TurnOutcome turn;
  if (!s.manifest_copy().session.psyche_resume) {
    warn_once("psyche-role:" + name, "PSYCHE_ROLE_ABSENT:" + name +
                                         ": manifest declares no [session.psyche_resume] role — psyche turns skipped "
                                         "(no strikes; declare the role to enable them)");
    (void)store::info_json::set_psyche_role_absent(dir, std::string("psyche_resume"));
  } else {
    (void)store::info_json::set_psyche_role_absent(dir, std::nullopt);
    turn = psyche_turn(s, parent_session_id);
  }

  // The echo runs whether or not the turn succeeded. A pending boundary supplies its own session
  // id and is consumed here; otherwise the parent session is used with the trigger "pulse".
  qel::Result<void, live::EchoCommuneError> echo;
  if (auto boundary = store::perch::take_boundary_echo_for(name, std::nullopt))
    echo = run_echo_commune(s, *boundary, "boundary");
  else
    echo = run_echo_commune(s, parent_session_id, "pulse");
  if (!echo) emit("PSYCHE_COMMUNE_SYNC_FAIL:" + name + ": " + echo.error().text());
  auto echoed = commune_sync_outcome(echo);
  // One outcome covers both steps: a failed or timed-out turn hides the echo's result, and in
  // other cases the echo's result stands.
  const bool turn_failed = turn.kind == live::TurnOutcome::Kind::Timeout || turn.kind == live::TurnOutcome::Kind::Failure;
  report.turn = turn_failed ? std::move(turn) : std::move(echoed);
  return report;
}

}  // namespace qel::client::psyche

namespace qel::client::deadline {

// The sweep is done on the caller's thread before the pulse exists, so the first ingest does not
// meet a sign-off from an earlier life. It also has to come before the session is moved into the
// thread.
PulseHandle start_pulse(psyche::PsycheSession session, std::optional<std::string> parent_session_id,
                        bool update_restart) {
  session.sweep_stale_signoff();
  // The thread receives a copy of this pointer and the handle takes the original, so the flag
  // stays valid for whichever of them lasts longer.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t(run_pulse, std::move(session), std::move(parent_session_id), stop, update_restart);
  return PulseHandle(std::move(t), std::move(stop));
}

}  // namespace qel::client::deadline

#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/record_updates.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>


#include "cli/attach/attach_entry.hpp"
#include "cli/route/advertised.hpp"
#include "cli/route/broker_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/args/prompt.hpp"
#include "client/daemon_config.hpp"
#include "client/daemon_control.hpp"
#include "client/brain_requests.hpp"
#include "client/harness_launch.hpp"
#include "client/session_end.hpp"
#include "client/pipe_names.hpp"
#include "client/rest/rest.hpp"
#include "client/rest/rest_state.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "crypto/random.hpp"
#include "net/registry/registry_bounds.hpp"
#include "platform/clock.hpp"
#include "platform/host.hpp"
#include "platform/term_raw.hpp"
#include "cli/core/wait_notice.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/context/invalidation.hpp"
#include "store/trust/home_subnet.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/context/projects.hpp"
#include "store/trust/subnet.hpp"
#include "store/util/util.hpp"
#include "store/trust/visibility.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::cli {

namespace {

namespace fs = std::filesystem;

void err(const std::string& line) { proto::oneline::emit(line); }


// A harness that dies within moments of its start would otherwise be reported as
// started: watch briefly for the daemon's record of its end.
std::optional<client::session_end::SessionEnd> quick_end(const std::string& id, std::uint64_t session) {
  using Clock = std::chrono::steady_clock;
  const auto dir = store::perch::endpoint_dir(id);
  auto ended = [&]() -> std::optional<client::session_end::SessionEnd> {
    auto e = client::session_end::read(dir);
    if (e && e->session_id == session) return e;
    return std::nullopt;
  };
  auto poll = [&](std::chrono::milliseconds span) -> std::optional<client::session_end::SessionEnd> {
    for (auto until = Clock::now() + span;; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (auto e = ended()) return e;
      if (Clock::now() >= until) return std::nullopt;
    }
  };
  WaitNotice notice("Checking that " + id + "'s harness stays up");
  if (auto e = poll(std::chrono::milliseconds(1500))) return e;
  // Still hosted: it runs. Gone: its record follows once its output has settled.
  auto conn = connect_broker();
  if (!conn) return std::nullopt;
  auto list = client::list_sessions(*conn);
  if (!list) return std::nullopt;
  for (const auto& s : list->sessions)
    if (s.session_id == session) return std::nullopt;
  if (auto e = poll(std::chrono::milliseconds(7000))) return e;
  return client::session_end::SessionEnd{session, std::nullopt, 0, {}};
}

bool interactive() { return platform::term::stdin_is_tty() && ::isatty(2) == 1; }

std::string unregistered_line(std::string_view spec, std::string_view error) {
  return "ENDPOINT_RUN_ADAPTER_UNREGISTERED:" + std::string(spec) +
         ": not an active registered harness adapter / valid profile on this node (" + std::string(error) +
         "; qel adapter list)";
}

std::string conflict_line(const std::string& id) {
  return "ENDPOINT_CREATE_CONFLICT:" + id + ": a live session already exists — no session was created (attach with `qel rc " +
         id + "`, or stop it first with `qel endpoint stop " + id + "`)";
}

// Whether the broker lists a session for the endpoint, asked up to 166 times 150 ms apart.
bool wait_for_attachable_session(std::string_view id) {
  auto conn = connect_broker();
  if (!conn) return false;
  for (int i = 0; i < 166; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (find_hosted_session(*conn, id)) return true;
  }
  return false;
}

}  // namespace

namespace {

// What a skeleton the registry refused had made, taken back.
void unmake_skeleton(const std::string& id, const fs::path& dir, const std::optional<std::string>& cwd,
                     bool homed_here) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (homed_here)
    (void)store::visibility::modify([&](store::VisibilityStore& vis) { return vis.sync_subnets.erase(id) > 0; });
  (void)store::syncmerge::record_invalidation(store::InvalScope::Endpoint{id, cwd});
}

}  // namespace

bool declines_proposal(std::string_view answer) {
  auto a = proto::text::ascii_lower(proto::text::trim(answer));
  return a == "n" || a == "no";
}

SkeletonResult ensure_endpoint_skeleton(std::string_view id_v, std::string_view adapter,
                                        const std::optional<std::string>& requested_home,
                                        const std::optional<std::string>& cwd) {
  const std::string id(id_v);
  const auto dir = store::perch::endpoint_dir(id);
  if (store::info_json::read(dir)) return SkeletonProceed{};

  auto subnets = store::subnet::load_store().subnets;
  // The project key orders and records recent homes; without a subnet neither happens,
  // so git is not asked.
  std::optional<std::string> key;
  if (cwd && !subnets.empty()) key = store::project::identify_dir_key(*cwd);
  std::optional<std::string> home;
  auto pick = store::pick_candidate(subnets, requested_home);
  if (pick) {
    home = *pick;
  } else if (pick.error().kind == store::HomeSubnetError::Kind::NotMember) {
    err("ENDPOINT_RUN_NOT_MEMBER:" + id + ": not a member of subnet '" + requested_home.value_or("") +
        "' — cannot home an endpoint there (qel subnet list)");
    return SkeletonStop{2};
  } else {
    std::vector<std::string> names;
    for (const auto& s : subnets) names.push_back(s.name);
    auto ordered = order_candidates(names, store::projects::recent_home_projects(key));
    if (!interactive()) {
      err("MULTI_SUBNET_HOME:" + id + ": this node holds " + std::to_string(ordered.size()) + " subnets (" +
          proto::text::comma_joined(ordered) + ") — pass --subnet <name> (the anchor is assigned at creation, no guessing)");
      return SkeletonStop{1};
    }
    print_stderr("Proposed endpoint:\n  id      = " + proto::oneline::visible(id) +
                 "\n  adapter = " + proto::oneline::visible(adapter) +
                 "\n  home    = " + ordered.front() + "\n");
    print_stderr("Ok to proceed? [Y/n] ");
    std::fflush(stderr);
    if (auto answer = read_stdin_line(); answer && declines_proposal(*answer)) {
      err("MULTI_SUBNET_HOME:" + id + ": cancelled — re-run with --subnet <name> (" + proto::text::comma_joined(ordered) + ")");
      return SkeletonStop{0};
    }
    home = ordered.front();
  }

  // Its row goes into the registry of every subnet this node holds: refused, with
  // nothing written, where one has no room left for it.
  std::vector<std::string> names;
  for (const auto& s : subnets) names.push_back(s.name);
  if (auto full = net::registry::first_without_room(net::registry::rows_dir(), names, net::registry::kNewRowRoom)) {
    err("ENDPOINT_RUN_REGISTRY_FULL:" + id + ": " +
        net::registry::registry_full_words(full->first, full->second, net::registry::kNewRowRoom) +
        " — nothing was created; purge the endpoints the subnet no longer needs (`qel endpoint purge <id>` on the "
        "node that holds each), then try again");
    return SkeletonStop{1};
  }
  auto rec = store::InfoJson::make(id, store::format_utc_now(), static_cast<std::uint32_t>(::getpid()), "",
                                   "live_agent");
  store::info_json::record_identity(rec);
  if (cwd) rec.cwd = *cwd;
  rec.adapter = std::string(adapter);
  if (home) rec.home_subnet = *home;

  // Under the store's lock: creates running at once each keep their own entry.
  bool homed_here = false;
  if (home)
    (void)store::visibility::modify([&](store::VisibilityStore& vis) {
      if (vis.sync_subnets.contains(id)) return false;
      vis.sync_subnets[id] = {*home};
      return homed_here = true;
    });
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    err("ENDPOINT_RUN_SKELETON_FAIL:" + id + ": " + ec.message());
    return SkeletonStop{1};
  }
  if (auto w = store::info_json::write_locked(dir, rec); !w) {
    err("ENDPOINT_RUN_SKELETON_FAIL:" + id + ": " + w.error().text);
    return SkeletonStop{1};
  }
  (void)store::info_json::set_status(dir, "unbound");
  // Listed under its project from now on, not from the index's next full rebuild.
  (void)store::syncmerge::record_invalidation(store::InvalScope::Endpoint{id, cwd});
  // The other nodes list it now, not at the next registry period; and it is made only
  // once the registry took its row.
  auto verdict = await_advertised(id, net::registry::steady_now_ns());
  if (verdict.kind == AdvertVerdict::Kind::LeftOut) {
    unmake_skeleton(id, dir, cwd, homed_here);
    err("ENDPOINT_RUN_REGISTRY_FULL:" + id + ": " + verdict.words +
        " — nothing was created; purge the endpoints the subnet no longer needs (`qel endpoint purge <id>` on the "
        "node that holds each), then try again");
    return SkeletonStop{1};
  }
  if (verdict.kind == AdvertVerdict::Kind::Silent) {
    // Made only once the registry took its row: a daemon that cannot take it now leaves
    // nothing made, and the same create runs again once it answers.
    unmake_skeleton(id, dir, cwd, homed_here);
    err("ENDPOINT_RUN_DAEMON_FAIL:" + id + ": " + verdict.words + "; nothing was created — create it again once the "
        "daemon answers");
    return SkeletonStop{1};
  }
  if (verdict.kind == AdvertVerdict::Kind::Unknown)
    err("ENDPOINT_ADVERTISE_UNCONFIRMED:" + id + ": " + verdict.words +
        " — it is made here, but the other nodes may not list it yet (`qel endpoint list` there shows whether they do)");
  if (home) store::projects::record_recent_home(key, *home);
  return SkeletonProceed{};
}

SessionChoice choose_session(std::string_view id, const std::optional<std::string>& resume) {
  if (!resume) return {crypto::random::fresh_hex_token(), false, false};
  if (!client::harnesshost::is_hex16(*resume)) return {*resume, true, false};
  // A spawn provisional stands for the newest session the harness itself reported.
  auto last = store::sessions_log::read_last(store::perch::endpoint_dir(id), 64);
  auto it = std::find_if(last.rbegin(), last.rend(),
                         [](const store::SessionEntry& e) { return !client::harnesshost::is_hex16(e.session_id); });
  if (it != last.rend()) return {it->session_id, true, false};
  return {crypto::random::fresh_hex_token(), false, true};
}

// What the steps of one endpoint start pass on. A step that ends the command returns
// its exit code; one that does not returns nothing.
struct SessionStart {
  std::string id;
  std::string spec;
  bool headless = false;
  bool view_only = false;
  fs::path dir;
  std::optional<runtime::adapters::LoadedAdapter> adapter;
  std::optional<std::string> adapter_dir;
  std::string session_id;
  bool resuming = false;
  std::optional<std::string> cwd;
  // Set while this launch holds the endpoint; undone when the launch fails.
  bool claimed = false;
  std::optional<std::string> unbound_from;
};

std::optional<int> load_harness_adapter(SessionStart& s) {
  if (auto invalid = invalid_id_line(s.id)) {
    err(*invalid);
    return 2;
  }
  if (auto reserved = reserved_name_error(s.id)) {
    err("ENDPOINT_RUN_RESERVED_ID:" + s.id + ": " + *reserved);
    return 2;
  }
  auto loaded = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), s.spec);
  if (!loaded) {
    err(unregistered_line(s.spec, loaded.error().text));
    return 1;
  }
  if (loaded->manifest.adapter.kind != runtime::manifest::AdapterKind::Harness) {
    err("ENDPOINT_RUN_NOT_HARNESS:" + s.spec +
        ": not a kind=\"harness\" adapter — the endpoint lifecycle verbs bring up harness endpoints (shells use `shell "
        "spawn`)");
    return 1;
  }
  if (!loaded->dir().empty()) s.adapter_dir = loaded->dir();
  s.adapter = std::move(*loaded);
  return std::nullopt;
}

std::optional<int> ensure_daemon(const SessionStart& s) {
  if (auto up = client::ensure_running(); !up) {
    err("ENDPOINT_RUN_DAEMON_FAIL:" + s.id + ": " + up.error());
    return 1;
  }
  // A standing operator stop declines the automatic start; say so here rather than
  // fail later on the missing broker socket.
  if (!client::is_running() && client::markers::stop_inhibited()) {
    print_rendered("ENDPOINT_RUN_DAEMON_FAIL:" + s.id +
                   ": no daemon is running and an operator stop (`qel node stop`) holds automatic starts off — "
                   "run `qel node start` to lift it, then retry (nothing was started)");
    return 1;
  }
  return std::nullopt;
}

wire::msg::AttachIntent attach_intent(const SessionStart& s) {
  return s.view_only ? wire::msg::AttachIntent::Viewer : wire::msg::AttachIntent::Control;
}

// A session already live is attached to, pointed at, or refused; never spawned twice.
std::optional<int> answer_live_session(const SessionStart& s) {
  bool live = false;
  if (auto conn = connect_broker()) live = hosted_session_liveness(*conn, s.id) == SessionLiveness::Live;
  if (!live) return std::nullopt;
  if (s.resuming && !s.headless) {
    err("ENDPOINT_ALREADY_LIVE:" + s.id + ": a live session is already running — attaching to it (not spawning a duplicate)");
    return attach_after_start(s.id, attach_intent(s));
  }
  if (s.resuming) {
    print_rendered("ENDPOINT_ALREADY_LIVE:" + s.id + " (a live session is already running; attach with `qel rc " + s.id +
                   "` — not spawning a duplicate)");
    return 0;
  }
  print_rendered(conflict_line(s.id));
  return 1;
}

// The launch holds the endpoint until its harness does, so that a liveness pass whose
// census predates the session cannot take it for a dead harness. The claim is made
// under the record's lock, where that pass asks for it; a live holder keeps its claim.
void hold_endpoint(SessionStart& s) {
  {
    auto locked = store::info_json::lock(s.dir);
    if (!store::custody::check_resume_custody(s.dir).first)
      s.claimed = store::custody::claim_resume_custody(s.dir, static_cast<std::uint32_t>(::getpid())).has_value();
  }
  if (auto u = store::info_json::unbind_if_offline(s.dir); u && *u) s.unbound_from = **u;
}

// A stop in progress ends before a session comes up, and none starts from here to the
// launch's end; a stop that outlasts the wait is answered, not raced.
constexpr std::chrono::seconds kStopWaitBound{20};

qel::Result<platform::FileLock, int> wait_out_stop(const SessionStart& s) {
  std::error_code ec;
  if (!fs::is_directory(s.dir, ec)) return platform::FileLock{};
  auto free = store::custody::wait_stop_lock(s.dir, std::chrono::milliseconds(100));
  if (!free && free.error().is(platform::IoKind::WouldBlock)) {
    WaitNotice notice("Waiting for the stop of " + proto::oneline::visible(s.id) + " to finish", kStopWaitBound);
    free = store::custody::wait_stop_lock(s.dir, kStopWaitBound);
  }
  if (free) return std::move(*free);
  if (!free.error().is(platform::IoKind::WouldBlock)) return platform::FileLock{};
  err("ENDPOINT_STOP_UNDER_WAY:" + s.id + ": a stop of this endpoint is still under way after " +
      std::to_string(kStopWaitBound.count()) + " s — nothing was started; run it again once the stop has ended");
  return std::unexpected(1);
}

void release_endpoint(const SessionStart& s) {
  if (s.unbound_from) (void)store::info_json::mark_offline_if_session(s.dir, *s.unbound_from);
  if (s.claimed) (void)store::custody::release_resume_custody(s.dir);
}

// The harness's pid (when known) and the broker's number for its session, or the exit code.
qel::Result<client::harnesshost::HarnessLaunch, int> launch_session(const SessionStart& s) {
  auto label = platform::host::machine_label();
  const std::string pipe = client::broker_socket_name();
  // Session numbers start again with each daemon: an older record must not speak for this one.
  std::error_code stale_ec;
  std::filesystem::remove(client::session_end::record_path(s.dir), stale_ec);
  const auto& manifest = s.adapter->manifest;
  auto fail = [&](const std::string& why) {
    release_endpoint(s);
    err("ENDPOINT_RUN_FAIL:" + s.id + ": " + why);
    return std::unexpected(1);
  };
  if (s.resuming) {
    auto r = client::harnesshost::launch_harness_session(pipe, s.id, s.spec, s.session_id, manifest, s.cwd, true,
                                                         s.adapter_dir, label);
    if (!r) return fail(r.error());
    return *r;
  }
  auto r = client::harnesshost::launch_fresh_harness_session(pipe, s.id, s.spec, s.session_id, manifest, s.cwd,
                                                             s.adapter_dir, label);
  if (!r) return fail(r.error());
  if (std::holds_alternative<client::harnesshost::FreshConflict>(*r)) {
    release_endpoint(s);
    print_rendered(conflict_line(s.id));
    return std::unexpected(1);
  }
  const auto& spawned = std::get<client::harnesshost::FreshSpawned>(*r);
  return client::harnesshost::HarnessLaunch{spawned.session_id, spawned.pid};
}

// Headless: started, unless the session ends at once, told with its last lines.
int report_headless(const SessionStart& s, std::uint64_t broker_session) {
  if (auto end = quick_end(s.id, broker_session)) {
    std::string line = "ENDPOINT_RUN_ENDED:" + s.id + ": the session ended at once (exit status " +
                       (end->code ? std::to_string(*end->code) : std::string("unknown")) + ")";
    auto lines = client::session_end::last_lines(end->tail, 5);
    if (lines.empty()) line += " and printed nothing";
    else line += "; its last lines:";
    err(line);
    // The session's own last words, each shown on a line of its own.
    for (const auto& l : lines) err("  " + l);
    return 1;
  }
  print_rendered("ENDPOINT_RUN_STARTED:" + s.id + " (attach with `qel rc " + s.id + "`)");
  return 0;
}

int run_endpoint_session(std::string_view spec_v, std::string_view id_v, const std::optional<std::string>& resume,
                         const std::optional<std::string>& cwd_in, bool headless, bool view_only,
                         const std::optional<std::string>& home_subnet) {
  SessionStart s;
  s.id = std::string(id_v);
  s.spec = std::string(spec_v);
  s.headless = headless;
  s.view_only = view_only;
  if (auto stop = load_harness_adapter(s)) return *stop;

  s.dir = store::perch::endpoint_dir(s.id);
  auto choice = choose_session(s.id, resume);
  if (choice.fell_back)
    err("RESUME_NO_HARNESS_SESSION:" + s.id +
        ": no harness-reported session to resume (only a spawn provisional on record) — starting a FRESH session");
  s.session_id = choice.session_id;
  s.resuming = choice.resuming;

  if (auto stop = ensure_daemon(s)) return *stop;
  auto stop_lock = wait_out_stop(s);
  if (!stop_lock) return stop_lock.error();
  if (auto stop = answer_live_session(s)) return *stop;

  s.cwd = cwd_in;
  if (!s.cwd && s.resuming) {
    if (auto rec = store::info_json::read(s.dir)) s.cwd = rec->cwd;
  }
  if (!s.cwd) s.cwd = cwd_or_current_dir(std::nullopt);
  auto skeleton = ensure_endpoint_skeleton(s.id, s.spec, home_subnet, s.cwd);
  if (auto* stop = std::get_if<SkeletonStop>(&skeleton)) return stop->code;

  hold_endpoint(s);
  auto launched = launch_session(s);
  if (!launched) return launched.error();
  const auto pid = launched->pid;
  if (s.claimed) {
    if (pid) (void)store::custody::claim_resume_custody(s.dir, *pid);
    else (void)store::custody::release_resume_custody(s.dir);
  }
  // A rest state from before this session would go on being advertised for it (and
  // a dormant time from then would soon auto-suspend it).
  (void)client::rest::wake_brought_up(s.id, platform::clock::now_ms());
  stop_lock->release();
  err("ENDPOINT_RUN:" + s.id + " adapter=" + s.spec + " session=" + s.session_id +
      " pid=" + (pid ? std::to_string(*pid) : std::string("-")));
  if (s.headless) return report_headless(s, launched->session_id);
  if (!wait_for_attachable_session(s.id)) {
    print_rendered("ENDPOINT_RUN_SESSION_TIMEOUT:" + s.id + ": no attachable broker session within 25s — not attaching "
                   "(check `qel endpoint list`; retry with `qel rc " + s.id + "`)");
    return 1;
  }
  return attach_after_start(s.id, attach_intent(s));
}

std::vector<std::string> session_log_ids(std::string_view id) {
  std::vector<std::string> ids;
  for (auto& e : store::sessions_log::read_all(store::perch::endpoint_dir(id))) ids.push_back(std::move(e.session_id));
  return ids;
}

RecordedLaunch recorded_launch(std::string_view id) {
  RecordedLaunch out;
  if (auto rec = store::info_json::read(store::perch::endpoint_dir(id))) {
    out.adapter = rec->adapter;
    out.cwd = rec->cwd;
  }
  auto log = store::sessions_log::read_all(store::perch::endpoint_dir(id));
  if (!log.empty()) {
    if (log.back().adapter) out.adapter = log.back().adapter;
    if (log.back().cwd) out.cwd = log.back().cwd;
  }
  return out;
}

namespace {

// A working directory named with --cwd must be one: the session starts in it and it
// becomes the endpoint's remembered folder. A relative name means where the user
// stands, not where the daemon does. None after the refusal line.
std::optional<std::string> checked_cwd(const std::string& id, const std::string& dir, std::string_view nothing) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (!ec && std::filesystem::is_directory(abs, ec) && !ec) return abs.lexically_normal().string();
  err("INVALID_CWD:" + id + ": " + dir + " is not a directory (nothing was " + std::string(nothing) + ")");
  return std::nullopt;
}

}  // namespace

int cmd_endpoint_create(std::string_view id_v, const std::optional<std::string>& subnet,
                        const std::optional<std::string>& adapter, const std::optional<std::string>& cwd_opt) {
  const std::string id(id_v);
  if (auto invalid = invalid_id_line(id)) {
    err(*invalid);
    return 2;
  }
  if (auto reserved = reserved_name_error(id)) {
    err("ENDPOINT_CREATE_RESERVED_ID:" + id + ": " + *reserved);
    return 2;
  }
  if (endpoint_exists(id)) {
    print_rendered("ENDPOINT_EXISTS:" + id +
                   ": create MINTS a new endpoint and this one already exists — start a new session on it with `qel "
                   "endpoint start " + id + "`, or go to it with `qel go " + id + "`");
    return 2;
  }
  auto chosen = choose_adapter(adapter, std::nullopt, list_harness_adapters());
  if (!chosen) {
    print_adapter_choice_needed(id, chosen.error());
    return 2;
  }
  auto loaded = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), *chosen);
  if (!loaded) {
    err(unregistered_line(*chosen, loaded.error().text));
    return 1;
  }
  if (loaded->manifest.adapter.kind != runtime::manifest::AdapterKind::Harness) {
    err("ENDPOINT_RUN_NOT_HARNESS:" + *chosen +
        ": not a kind=\"harness\" adapter — an endpoint hosts a harness (shells use `shell spawn`)");
    return 1;
  }
  std::optional<std::string> given_cwd;
  if (cwd_opt && !(given_cwd = checked_cwd(id, *cwd_opt, "created"))) return 2;
  auto cwd = cwd_or_current_dir(given_cwd);
  auto skeleton = ensure_endpoint_skeleton(id, *chosen, subnet, cwd);
  if (auto* stop = std::get_if<SkeletonStop>(&skeleton)) return stop->code;
  print_rendered("ENDPOINT_CREATED:" + id + " adapter=" + *chosen + " (bring it up with `qel endpoint start " + id +
                 "`, or go straight to it with `qel go " + id + "`)");
  return 0;
}

int cmd_endpoint_start(std::string_view id_v, const std::optional<std::string>& adapter,
                       const std::optional<std::string>& cwd_opt) {
  const std::string id = target_here(id_v);
  if (!endpoint_exists(id)) {
    print_no_such_endpoint(id, "start");
    return 2;
  }
  auto recorded = recorded_launch(id);
  auto chosen = choose_adapter(adapter, recorded.adapter, list_harness_adapters());
  if (!chosen) {
    print_adapter_choice_needed(id, chosen.error());
    return 2;
  }
  std::optional<std::string> given_cwd;
  if (cwd_opt && !(given_cwd = checked_cwd(id, *cwd_opt, "started"))) return 2;
  auto cwd = given_cwd ? given_cwd : recorded.cwd;
  int code = run_endpoint_session(*chosen, id, std::nullopt, cwd, true, false, std::nullopt);
  if (code == 0 && (adapter || given_cwd))
    (void)info_updates::set_adapter_and_cwd(store::perch::endpoint_dir(id), adapter, given_cwd);
  return code;
}

int cmd_endpoint_resume(std::string_view id_v) {
  const std::string id = target_here(id_v);
  if (!endpoint_exists(id)) {
    print_no_such_endpoint(id, "resume");
    return 2;
  }
  auto ids = session_log_ids(id);
  if (ids.empty()) {
    print_rendered("NO_SESSION_TO_RESUME:" + id +
                   ": this endpoint has never recorded a session — start its first one with `qel endpoint start " + id +
                   "`");
    return 2;
  }
  auto recorded = recorded_launch(id);
  auto chosen = choose_adapter(std::nullopt, recorded.adapter, list_harness_adapters());
  if (!chosen) {
    print_adapter_choice_needed(id, chosen.error());
    return 2;
  }
  return run_endpoint_session(*chosen, id, ids.back(), recorded.cwd, true, false, std::nullopt);
}

int cmd_endpoint_auto_start(std::string_view id_v, bool off) {
  const std::string id(id_v);
  if (auto reserved = reserved_name_error(id)) {
    err("ENDPOINT_AUTOSTART_RESERVED_ID:" + id + ": " + *reserved);
    return 2;
  }
  if (off) {
    auto r = client::daemon_config::remove_startup_endpoint(id);
    if (!r) {
      err("ENDPOINT_AUTOSTART_SAVE_FAIL:" + id + ": " + r.error().text);
      return 1;
    }
    err(*r ? "ENDPOINT_AUTOSTART_CLEARED:" + id : "ENDPOINT_AUTOSTART_NOT_SET:" + id + ": nothing to clear");
    return 0;
  }
  if (!endpoint_exists(id)) {
    print_no_such_endpoint(id, "auto-start");
    return 2;
  }
  auto recorded = recorded_launch(id);
  auto chosen = choose_adapter(std::nullopt, recorded.adapter, list_harness_adapters());
  if (!chosen) {
    print_adapter_choice_needed(id, chosen.error());
    return 2;
  }
  auto r = client::daemon_config::upsert_startup_endpoint({id, *chosen, recorded.cwd});
  if (!r) {
    err("ENDPOINT_AUTOSTART_SAVE_FAIL:" + id + ": " + r.error().text);
    return 1;
  }
  err("ENDPOINT_AUTOSTART_SAVED:" + id + " adapter=" + *chosen + (*r ? " (replaced prior entry)" : ""));
  return 0;
}

}  // namespace qel::cli

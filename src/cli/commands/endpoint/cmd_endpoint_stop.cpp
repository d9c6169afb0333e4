#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/route/broker_helpers.hpp"
#include "cli/route/driver.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/daemon_config.hpp"
#include "client/daemon_control.hpp"
#include "client/rest/rest.hpp"
#include "platform/clock.hpp"
#include "client/brain_requests.hpp"
#include "store/db/registry.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/test_window.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli {

namespace {

namespace fs = std::filesystem;

void err_line(const std::string& line) { proto::oneline::emit(line); }

bool remove_ready_marker(std::string_view id) {
  std::error_code ec;
  return fs::remove(store::perch::ready_marker_path(id), ec) && !ec;
}

bool has_target(std::string_view t) { return t.find('@') != std::string_view::npos || t.find(':') != std::string_view::npos; }

std::string stale_line(std::string_view tag, std::string_view id, std::uint32_t pid) {
  return std::string(tag) + ":" + std::string(id) + ": the broker still listed a session whose process (root pid " +
         std::to_string(pid) +
         ") was already gone — a stale row, not a surviving host, so the endpoint was stamped down normally";
}

// What a stop holds while its session goes, so that no pass of the brain (wake,
// liveness, resume after a daemon restart) takes the endpoint for a crashed one: the
// resume custody, under this process, and for stop the rest intent "suspended", which
// is also what the advertisement says from then on. A record not bound yet is
// advertised by its status, not its rest intent, so its "unbound" turns "offline" with
// the stamp. All of it goes back as it was when the session survives the teardown
// (the rest intent only for stop). The stop mark stays after a stop: a later wake then
// brings nothing back by itself.
struct StopHold {
  fs::path dir;
  bool held = false;
  bool marked = false;  // this stop put the stop mark there
  std::optional<store::ResumeCustody> custody;  // the holder before the stop
  bool rest_stamped = false;
  bool was_unbound = false;  // this stop turned the record's "unbound" to "offline"
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
};

StopHold hold_for_stop(const fs::path& dir) {
  StopHold h;
  h.dir = dir;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return h;
  // Under the record's lock, where the liveness pass asks for custody before it
  // suspends a record and releases a custody it finds gone.
  auto locked = store::info_json::lock(dir);
  if (!locked) return h;
  h.custody = store::custody::read_resume_custody(dir);
  h.held = store::custody::claim_resume_custody(dir, static_cast<std::uint32_t>(::getpid())).has_value();
  h.marked = !store::custody::is_stopped(dir) && store::custody::mark_stopped(dir).has_value();
  return h;
}

// The rest intent "suspended" on the record, and "offline" for "unbound", unless it
// says so already.
void stamp_rest_intent(StopHold& h) {
  std::error_code ec;
  if (!fs::is_directory(h.dir, ec)) return;
  {
    auto locked = store::info_json::lock(h.dir);
    if (!locked) return;
    auto rec = store::info_json::read(h.dir);
    if (!rec) return;
    const bool unbound = rec->status == std::optional<std::string>("unbound");
    if (rec->rest_state == std::optional<std::string>("suspended") && !rec->dormant_since_ms && !unbound) return;
    h.rest_state = rec->rest_state;
    h.dormant_since_ms = rec->dormant_since_ms;
    rec->rest_state = "suspended";
    rec->dormant_since_ms.reset();
    if (unbound) rec->status = "offline";
    h.rest_stamped = store::info_json::write(h.dir, *rec).has_value();
    h.was_unbound = unbound && h.rest_stamped;
  }
  if (h.rest_stamped) client::registryhost::request_advertise_now();
}

// The custody goes back to its holder before the stop (or to none) while it is still
// this stop's; when the session survived, so do the stop mark and the "unbound" status,
// and with `rest` (a stop's) a rest intent, each while it still reads as the stop left it.
void give_back(const StopHold& h, bool survived, bool rest) {
  if (!h.held && !h.rest_stamped && !h.marked) return;
  bool restamped = false;
  {
    auto locked = store::info_json::lock(h.dir);
    if (!locked) return;
    if (survived && h.marked) (void)store::custody::lift_stopped(h.dir);
    auto now = store::custody::read_resume_custody(h.dir);
    if (h.held && now && now->pid == static_cast<std::uint32_t>(::getpid())) {
      if (h.custody)
        (void)store::custody::write_resume_custody(h.dir, *h.custody);
      else
        (void)store::custody::release_resume_custody(h.dir);
    }
    if (survived && h.rest_stamped)
      if (auto rec = store::info_json::read(h.dir)) {
        bool back = false;
        if (rest && rec->rest_state == std::optional<std::string>("suspended")) {
          rec->rest_state = h.rest_state;
          rec->dormant_since_ms = h.dormant_since_ms;
          back = true;
        }
        if (h.was_unbound && rec->status == std::optional<std::string>("offline")) {
          rec->status = "unbound";
          back = true;
        }
        if (back) restamped = store::info_json::write(h.dir, *rec).has_value();
      }
  }
  if (restamped) client::registryhost::request_advertise_now();
}

// Tests stand in the window between the teardown and the stamp-down here.
void stop_window(std::string_view id) { platform::hold_test_window("QEL_TEST_STOP_WINDOW", id); }

// A launch holds the stop lock for moments; a stop waits out one longer than its own
// teardown bound before it goes on without it.
constexpr std::chrono::seconds kStopLockBound{30};

// A session the broker hosts for the endpoint other than the one the teardown asked to end.
bool session_came_up(std::string_view id, const std::optional<std::uint64_t>& ended) {
  auto conn = connect_broker();
  if (!conn) return false;
  auto found = find_hosted_session(*conn, id);
  return found && found->session_id != ended;
}

bool stopped_and_down(std::string_view id) {
  if (!store::custody::is_stopped(store::perch::endpoint_dir(id))) return false;
  auto conn = connect_broker();
  return !conn || !find_hosted_session(*conn, id);
}

}  // namespace

std::string kill_hosted_subtree(std::string_view tag, std::string_view id, const std::optional<std::uint32_t>& pid) {
  std::string who = pid ? "root pid " + std::to_string(*pid) : std::string("the hosted subtree (root pid unknown)");
  // Sessions run in their own process group, so the group kill reaps the whole subtree.
  std::string how = pid ? "kill -KILL -- -" + std::to_string(*pid) : std::string("a scoped kill of that subtree");
  return std::string(tag) + "_FAIL:" + std::string(id) + ": the hosted session survived the teardown bound — " + who +
         " is still running, so the endpoint was NOT stamped down (a stopped record over a live process is the worse "
         "lie). Reap it out of band: " +
         how;
}

Teardown locate_hosted_session(std::string_view id, std::uint32_t bound_secs) {
  // A damaged record does not hide a session the broker still hosts: its own table decides.
  const bool readable = store::info_json::read(store::perch::endpoint_dir(id)).has_value();
  // A daemon that takes the ask and says nothing hosts what it hosted: no answer is not "none".
  auto unanswered = [&](bool asked) -> std::optional<Teardown> {
    auto silent = client::daemon_silent();
    if (!silent) return std::nullopt;
    Teardown s{6, std::nullopt, std::nullopt, std::move(*silent), asked};
    return s;
  };
  Teardown none;
  none.verdict = readable ? 3 : 2;
  auto conn = connect_broker();
  if (!conn) return unanswered(false).value_or(none);
  auto listed = client::list_sessions(*conn);
  if (!listed) return unanswered(false).value_or(none);
  auto it = std::find_if(listed->sessions.begin(), listed->sessions.end(),
                         [&](const auto& s) { return s.endpoint == id; });
  if (it == listed->sessions.end()) return none;
  const auto found = *it;
  Teardown t;
  t.pid = found.pid;
  t.session = found.session_id;
  // Still listed when the bound ran out: a stale row when its root process is gone.
  auto outlived = [&] {
    t.verdict = t.pid ? 1 : 0;
    if (t.pid && platform::proc::snapshot_gone(*t.pid).kind == platform::proc::SnapshotGone::Kind::Gone)
      t.verdict = 5;
    return t;
  };
  if (!client::teardown_session(*conn, found.session_id, std::string(id))) {
    if (auto s = unanswered(true)) return *s;
    return outlived();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_secs);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return outlived();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto listed = client::list_sessions(*conn);
    if (!listed) {
      // The connection may close with the session; ask again on a new one.
      auto again = connect_broker();
      if (!again) {
        if (auto s = unanswered(true)) return *s;
        return outlived();
      }
      *conn = std::move(*again);
      continue;
    }
    // By endpoint: a session started for it meanwhile is not a stopped endpoint either.
    bool still = std::any_of(listed->sessions.begin(), listed->sessions.end(),
                             [&](const auto& s) { return s.endpoint == id; });
    if (!still) {
      t.verdict = 4;
      return t;
    }
  }
}

StopOutcome stop_endpoint(std::string_view id) {
  const auto vunery = store::perch::vunery_dir();
  const auto dir = store::perch::endpoint_dir(id);
  std::error_code ec;
  bool marker = fs::exists(store::perch::ready_marker_path(id), ec);
  bool perch = fs::exists(dir, ec);
  bool address = store::registry::lookup_address(id, vunery).has_value();
  StopOutcome out;
  // What runs is the daemon's word: one that does not give it leaves this stop nothing to do.
  auto silent = [&](std::string words) {
    out.kind = StopOutcome::Kind::Silent;
    out.silent = std::move(words);
    return out;
  };
  if (auto words = client::daemon_silent()) return silent(*words + "; nothing was changed");
  if (!marker && !perch && !address) {
    bool session = false;
    auto conn = connect_broker();
    if (conn) session = find_hosted_session(*conn, id).has_value();
    if (auto words = client::daemon_silent()) return silent(*words + "; nothing was changed");
    if (!session) return {};
  }
  // No launch brings a session up from here to the stamp-down; one under way ends first.
  auto stop_lock = store::custody::wait_stop_lock(dir, kStopLockBound);
  const auto marker_bytes = platform::fs::read_state_file(store::perch::ready_marker_path(id));
  out.marker_removed = remove_ready_marker(id);
  // The stop's intent is on record before the session goes.
  auto hold = hold_for_stop(dir);
  stamp_rest_intent(hold);
  auto t = locate_hosted_session(id, 15);
  stop_window(id);
  if (t.verdict == 6) {
    // Everything goes back as it was: the session may run on, and its endpoint with it.
    give_back(hold, true, true);
    if (out.marker_removed && marker_bytes)
      (void)platform::fs::write_file_atomic(store::perch::ready_marker_path(id), *marker_bytes, true);
    return silent(t.silent + (t.asked ? "; its session was asked to end and may yet end once the daemon goes on, "
                                        "and nothing else was changed"
                                      : "; nothing was changed"));
  }
  if (t.verdict == 0 || t.verdict == 1) {
    give_back(hold, true, true);
    out.kind = StopOutcome::Kind::Survived;
    out.pid = t.verdict == 1 ? t.pid : std::nullopt;
    return out;
  }
  // A session that came up by a road that does not wait for a stop is not this stop's
  // to stamp down.
  if (session_came_up(id, t.session)) {
    give_back(hold, true, true);
    out.kind = StopOutcome::Kind::Stopped;
    out.pid = t.pid;
    out.ended_session = t.verdict == 4;
    return out;
  }
  if (store::registry::lookup_address(id, vunery)) out.address_removed = store::registry::remove(id, vunery).has_value();
  (void)store::info_json::mark_suspended(dir, std::nullopt);
  give_back(hold, false, false);
  client::registryhost::request_advertise_now();
  out.kind = t.verdict == 5 ? StopOutcome::Kind::StoppedStale : StopOutcome::Kind::Stopped;
  out.pid = t.pid;
  out.ended_session = t.verdict == 4;
  return out;
}

int cmd_endpoint_stop(std::string_view id_v) {
  const std::string id = target_here(id_v);
  auto out = stop_endpoint(id);
  switch (out.kind) {
    case StopOutcome::Kind::StoppedStale:
      err_line(stale_line("STOPPED", id, out.pid.value_or(0)));
      [[fallthrough]];
    case StopOutcome::Kind::Stopped: {
      std::string notes;
      if (!out.marker_removed) notes = "no ready marker";
      if (out.address_removed) notes += std::string(notes.empty() ? "" : "; ") + "address unregistered";
      err_line(notes.empty() ? "STOPPED:" + id : "STOPPED:" + id + " (" + notes + ")");
      return 0;
    }
    case StopOutcome::Kind::Survived:
      err_line(kill_hosted_subtree("STOP", id, out.pid));
      return 1;
    case StopOutcome::Kind::Silent:
      err_line("STOP_FAIL:" + id + ": " + out.silent + " — stop it again once the daemon answers");
      return 1;
    case StopOutcome::Kind::Nothing:
      break;
  }
  err_line("NO_SUCH_ENDPOINT:" + id + ": nothing by that id exists on " + self_node_display() +
      " — no ready marker, no perch record, no registered address, no broker session row. Nothing was stopped.");
  return 1;
}

int cmd_endpoint_shutdown(const std::optional<std::string>& given) {
  std::optional<std::string> id = given ? target_here(*given) : roster::roster_identity();
  if (!id) {
    err_line("NO_SELF: shutdown needs an endpoint (qel endpoint shutdown <id> or $VUN_SESSION_ID)");
    return 1;
  }
  if (has_target(*id)) {
    print_rendered("LOCAL_ONLY:" + *id + " — shutdown is an endpoint's own verb; use `qel endpoint suspend " + *id +
                   "` remotely");
    return 1;
  }
  if (auto words = client::daemon_silent()) {
    err_line("SHUTDOWN_FAIL:" + *id + ": " + *words + "; nothing was changed — shut it down again once the daemon "
             "answers");
    return 1;
  }
  (void)remove_ready_marker(*id);
  const auto dir = store::perch::endpoint_dir(*id);
  std::optional<std::string> session;
  if (auto rec = store::info_json::read(dir); rec && !rec->session_id.empty()) session = rec->session_id;
  // The custody keeps the brain off while the session goes, and the rest intent is
  // suspended before it goes: by the suspend itself, or else (a session the broker
  // did not count as live) stamped as a stop stamps it.
  auto stop_lock = store::custody::wait_stop_lock(dir, kStopLockBound);
  auto hold = hold_for_stop(dir);
  int code = endpoint_rest_verb(*id, RestKind::Suspend, "SHUTDOWN", false);
  stamp_rest_intent(hold);
  auto t = locate_hosted_session(*id, 15);
  stop_window(*id);
  if (t.verdict == 6) {
    // The rest intent stays as the suspend left it; nothing is stamped down over what may run.
    give_back(hold, true, false);
    err_line("SHUTDOWN_FAIL:" + *id + ": " + t.silent + "; its session was not ended here" +
             (t.asked ? " (it was asked to end, and may yet end once the daemon goes on)" : "") +
             " and is not marked down — shut it down again once the daemon answers");
    return 1;
  }
  if (t.verdict == 0 || t.verdict == 1) {
    // The rest intent stays suspended, as the suspend leaves it.
    give_back(hold, true, false);
    err_line(kill_hosted_subtree("SHUTDOWN", *id, t.verdict == 1 ? t.pid : std::nullopt));
    return 1;
  }
  if (t.verdict >= 3 && session_came_up(*id, t.session)) {
    give_back(hold, true, false);
    return code;
  }
  if (t.verdict == 5) err_line(stale_line("SUSPENDED", *id, t.pid.value_or(0)));
  if (t.verdict >= 3) {
    (void)store::registry::remove(*id, store::perch::vunery_dir());
    if (session)
      (void)store::info_json::mark_suspended(dir, std::string_view(*session));
    else
      (void)store::info_json::mark_suspended(dir, std::nullopt);
  }
  // Verdict 2 asked nothing of the broker: the session was not ended, so no mark stays.
  give_back(hold, t.verdict == 2, false);
  if (t.verdict >= 3) client::registryhost::request_advertise_now();
  return code;
}

void print_resume_note(std::string_view id) {
  auto rec = store::info_json::read(store::perch::endpoint_dir(id));
  if (rec && rec->host_error) err_line("  note: the daemon could not resume this endpoint — " + *rec->host_error);
}

RestTransitionOutcome rest_transition_local(RestKind kind, bool remote_fallback, std::string_view id,
                                            const client::DaemonConfig& config,
                                            std::optional<bool> live_hint) {
  return rest_transition_local(
      kind == RestKind::Suspend ? client::rest::RestRequest::Suspend : client::rest::RestRequest::Wake,
      remote_fallback, id, config, live_hint);
}

RestTransitionOutcome rest_transition_local(client::rest::RestRequest request, bool remote_fallback,
                                            std::string_view id, const client::DaemonConfig& config,
                                            std::optional<bool> live_hint) {
  auto shift = client::rest::transition(id, request, platform::clock::now_ms(), config.auto_suspend_after_ms, live_hint);
  if (shift) return RestDone{*shift};
  if (!remote_fallback || shift.error().kind != client::rest::RestError::Kind::NotHostedHere)
    return RestFailed{shift.error().text};
  if (request != client::rest::RestRequest::Suspend && request != client::rest::RestRequest::Wake)
    return RestNotHostedHere{};
  const auto kind = request == client::rest::RestRequest::Suspend ? RestKind::Suspend : RestKind::Wake;
  const auto wanted = kind == RestKind::Suspend ? wire::InstanceStatus::Suspended : wire::InstanceStatus::Active;
  std::vector<std::string> already, others;
  auto add_once = [](std::vector<std::string>& list, const std::string& node) {
    if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
  };
  bool any = false;
  for (const auto& [subnet, snap] : read_roster_snapshots(snapshot_dir())) {
    auto it = snap.by_id.find(std::string(id));
    if (it == snap.by_id.end()) continue;
    for (const auto& row : it->second) {
      if (row.status == wire::InstanceStatus::Offline) continue;
      any = true;
      add_once(row.status == wanted ? already : others, row.node);
    }
  }
  if (!any) return RestNoInstance{};
  if (kind == RestKind::Suspend) {
    if (others.empty()) return RestAlreadyThere{already};
  } else if (!already.empty()) {
    return RestAlreadyThere{already};
  }
  if (others.size() == 1) return RestHostedElsewhere{others.front()};
  return RestHostedOnSeveral{others};
}

int endpoint_rest_verb(std::string_view target_v, RestKind kind, std::string_view tag_v, bool remote_fallback,
                       bool brings_up) {
  const std::string target = target_here(target_v);
  // An address of this node names the endpoint here: another node's of that id is not it.
  if (target != target_v) remote_fallback = false;
  const std::string tag(tag_v);
  const std::string_view word = kind == RestKind::Suspend ? "suspend" : "wake";
  if (has_target(target)) return remote_rest_verb(target, word, tag);
  // Whether a session runs is the daemon's word; one that does not give it moves nothing.
  auto refuse_silent = [&] {
    auto words = client::daemon_silent();
    if (words)
      err_line(tag + "_FAIL:" + target + ": " + *words + "; nothing was changed — " + std::string(word) +
               " it again once the daemon answers");
    return words.has_value();
  };
  if (refuse_silent()) return 1;
  auto config = client::daemon_config::load();
  std::optional<bool> live = false;
  if (kind == RestKind::Suspend) {
    if (auto conn = connect_broker()) live = hosted_session_liveness(*conn, target) == SessionLiveness::Live;
    if (refuse_silent()) return 1;
  }
  // The line names the state the record held; the shift's own code folds "never
  // rested" and "offline" into one word.
  auto before = client::rest::read_state(store::perch::endpoint_dir(target));
  auto outcome = rest_transition_local(kind, remote_fallback, target, config, live);
  if (auto* done = std::get_if<RestDone>(&outcome)) {
    if (done->shift.change == 2) {
      err_line("NO_EDGE:" + target + " (already in the target state)");
    } else {
      std::string from(before ? client::rest::state_text(before->state) : client::rest::from_text(done->shift.from));
      std::string line =
          tag + ":" + target + " (" + from + " -> " + std::string(client::rest::state_text(done->shift.state)) + ")";
      // A stopped endpoint's wake moves the rest intent alone: nothing brings it back.
      if (kind == RestKind::Wake && !brings_up && stopped_and_down(target))
        line += " — its session was ended by a stop, so nothing runs: bring it up with `qel go " + target +
                "` (or `qel endpoint resume " + target + "`)";
      err_line(line);
    }
    if (kind == RestKind::Wake) print_resume_note(target);
    return 0;
  }
  if (auto* failed = std::get_if<RestFailed>(&outcome)) {
    err_line(tag + "_FAIL:" + target + ": " + failed->text);
    return 1;
  }
  if (auto* one = std::get_if<RestHostedElsewhere>(&outcome)) return remote_rest_verb(target + "@" + one->node, word, tag);
  if (auto* there = std::get_if<RestAlreadyThere>(&outcome)) {
    const auto snaps = read_roster_snapshots(snapshot_dir());
    std::string names;
    for (const auto& n : there->nodes) names += (names.empty() ? "" : ", ") + node_display_name(n, there->nodes, snaps);
    err_line(tag + ":" + target + " — already " + (kind == RestKind::Suspend ? "suspended" : "awake") + " at " + names);
    return 0;
  }
  if (auto* several = std::get_if<RestHostedOnSeveral>(&outcome)) {
    std::string candidates;
    for (const auto& n : several->nodes) candidates += (candidates.empty() ? "" : ", ") + target + "@" + n;
    err_line("several nodes hold '" + target + "' — pick one: " + candidates);
    return 1;
  }
  if (std::holds_alternative<RestNoInstance>(outcome)) {
    err_line("NO_ENDPOINT:" + target + ": no instance in any visible subnet");
    return 1;
  }
  err_line(tag + "_FAIL:" + target + ": event has no remote arm");  // NotHostedHere
  return 1;
}

int remote_rest_verb(std::string_view address_v, std::string_view word, std::string_view tag_v) {
  using K = driver::RestOutcome::Kind;
  const std::string address(address_v);
  const std::string tag(tag_v);
  auto link = driver::system_link();
  auto o = driver::daemon_call_rest(*link, address, word);
  // Named as the listings name it, not by its key.
  const std::string node = node_named_here(o.node);
  switch (o.kind) {
    case K::Moved: {
      // The edge names both states; the line shows the one reached.
      auto arrow = o.text.find("->");
      err_line(tag + ":" + address + " (" + (arrow == std::string::npos ? o.text : o.text.substr(arrow + 2)) + ") at " +
          node);
      return 0;
    }
    case K::AlreadyThere: err_line("NO_EDGE:" + address + " (already in the target state) at " + node); return 0;
    case K::NoReply:
      err_line(tag + "_REFUSED:" + address + ": " + node + " closed the stream without a reply (access gate)");
      return 1;
    case K::Refused: err_line(tag + "_REFUSED:" + address + ": " + wire::refusal::by_rules_of(node, o.text)); return 1;
    case K::Other: err_line(tag + "_FAIL:" + address + " at " + node + ": " + o.text); return 1;
    case K::SeveralNodes: err_line("AMBIGUOUS:" + address + " — " + o.text); return 1;
    case K::NotFound: err_line("NO_ENDPOINT:" + address + ": no routable remote instance in any visible subnet"); return 1;
    case K::Failed: break;
  }
  err_line(tag + "_FAIL:" + address + ": " + o.text);
  return 1;
}

}  // namespace qel::cli

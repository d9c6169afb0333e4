// `qel endpoint purge`: permanently remove an endpoint and every record keyed on it.
#include "cli/commands/endpoint/cmd_endpoint_purge.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/route/broker_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "client/daemon_control.hpp"
#include "client/deelevate.hpp"
#include "client/rest/rest_state.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/proc/proc.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/access/access.hpp"
#include "store/access/access_changes.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/engine_room.hpp"
#include "store/context/invalidation.hpp"
#include "store/db/registry.hpp"
#include "store/git/git.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/removal.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<EndpointPurge>& verb_form(std::type_identity<EndpointPurge>) {
  static const auto f = argparse::form<EndpointPurge>(
      argparse::cmd("purge")
          .about("Permanently remove an endpoint and every record keyed on it")
          .more("Deletes the perch tree (including its nested companion/worker perches and shells), the registry "
                "address, the endpoint's context branches, and its node-local trust rows. Local only. "
                "Offline-only: refuses while the endpoint is online — stop it first, or pass `--force` to "
                "stop-then-purge. Irreversible; confirms interactively unless `--yes`."),
      {
          Arg::pos("id", 1, &EndpointPurge::id).required().help("The endpoint id to remove"),
          Arg::flag("yes", &EndpointPurge::yes).help("Skip the interactive confirmation (for scripts / CI)"),
          Arg::flag("force", &EndpointPurge::force).help("Stop the endpoint first if it is online, then purge"),
      });
  return f;
}

namespace {

namespace fs = std::filesystem;
using PurgeKind = PurgeOutcome::Kind;

// Returns the text and prints nothing: purge_procedure adds it to its warnings, and the command
// emits those later.
std::string purge_stale_warning(std::string_view id, std::uint32_t pid) {
  return "STOPPED:" + std::string(id) + ": the broker still listed a session whose process (root pid " +
         std::to_string(pid) +
         ") was already gone — a stale row, not a surviving host, so the endpoint was stamped down normally";
}

// False also when no broker connection could be made, so false alone does not prove that nothing
// is hosted. purge_procedure asks daemon_silent straight after to tell the two apart.
bool broker_hosts(std::string_view id) {
  auto conn = connect_broker();
  return conn && find_hosted_session(*conn, id).has_value();
}

// The companion of `ann` is `ann-psyche`, with its perch looked up under `ann`. Start time is
// compared along with the pid, so an unrelated process that was given the same pid later is not
// mistaken for it. No process record counts as not running.
bool purge_companion_runs(std::string_view id) {
  const std::string companion = std::string(id) + "-psyche";
  auto recorded = store::info_json::read_process(store::perch::endpoint_dir(companion, id));
  return recorded && platform::proc::recorded_process_runs(recorded->pid, recorded->started_at);
}

// Waits up to 15 s for the perch to go down, its psyche companion to end and, when the
// stop ended a hosted session, the process its record named (the session's listener,
// which works in the perch until it is gone) to end.
bool purge_quiesce(std::string_view id, const fs::path& dir,
                   const std::optional<store::info_json::RecordedProcess>& ending) {
  // All three conditions must hold in the same pass. An empty `ending` drops the third, as there
  // is then no listener process to wait for.
  const auto quiet = [&] {
    return !store::info_json::is_live(dir) && !purge_companion_runs(id) &&
           !(ending && platform::proc::recorded_process_runs(ending->pid, ending->started_at));
  };
  // A steady clock keeps the window at 15 seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (quiet()) return true;
    // At 200 ms a pass, the window allows for about 75 looks at most, fewer when the checks
    // themselves take time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last look, since things may have gone quiet during the final sleep that ran past the
  // deadline.
  return quiet();
}

// Clears the records kept outside the perch tree. Nothing here stops the purge: a step that fails
// leaves at most a warning, and the next one still runs.
void purge_remove_records(std::string_view id_v, std::vector<std::string>& warn) {
  const std::string id(id_v);
  if (auto cs = store::contextstore::open())
    if (auto r = store::contextstore::remove_agent_context(*cs, id); !r)
      warn.push_back("WARN: context remove failed for '" + id + "': " + r.error().text);
  std::error_code ec;
  fs::remove(store::perch::ready_marker_path(id), ec);
  (void)store::registry::remove(id, store::perch::vunery_dir());

  // A store that could not be loaded is never written back, because saving over it would lose the
  // rules of other endpoints.
  if (auto access = store::access::load_store(); !access) {
    warn.push_back("WARN: access rows for '" + id +
                   "' were NOT removed and no other endpoint's rules were touched — " + access.error().text());
  } else if (store::access::forget_endpoint(*access, id)) {
    // Reached only when forget_endpoint reports a change, so an id without access rows causes no
    // write.
    if (auto s = store::access::save_store(*access); !s)
      warn.push_back("WARN: access rows for '" + id + "' not removed: " + s.error().text);
  }

  // Works on a loaded copy, which is saved only if it held something about this id.
  auto vis = store::visibility::load();
  if (store::visibility::forget_endpoint(vis, id)) (void)store::visibility::save(vis);
}

// Whether anything by this id is on this node, looked up without creating a store.
bool purge_finds_anything(const std::string& id) {
  // The links themselves are examined, not their targets, so a dangling symlink under this name
  // still counts as something to purge.
  std::error_code ec;
  auto present = [&](const fs::path& p) { return fs::exists(fs::symlink_status(p, ec)); };
  if (present(store::perch::endpoint_dir(id)) || present(store::perch::ready_marker_path(id))) return true;
  const fs::path vunery = store::perch::vunery_dir();
  if (store::registry::lookup_address(id, vunery)) return true;
  // The pid look-up is made only once .registry is known to exist, in keeping with the rule of
  // creating nothing here.
  if (present(vunery / ".registry") && store::registry::lookup_pid(id, vunery)) return true;
  // An unreadable access file may hold its rows: the purge reports that itself.
  if (auto access = store::access::load_store_or_empty(); access.husk || store::access::forget_endpoint(access, id))
    return true;
  // forget_endpoint serves purely as a question here: it edits the copy in memory, which is
  // dropped without being saved. The access check above does the same.
  if (auto vis = store::visibility::load(); store::visibility::forget_endpoint(vis, id)) return true;
  const fs::path tracked = store::perch::home_dir() / "tracked";
  if (present(store::contextstore::agent_dir(tracked, id))) return true;
  const fs::path seed = store::contextstore::seed_git_dir(tracked);
  if (present(seed)) {
    // A look-up that fails counts as a find: better to let the purge run than to tell the user
    // that nothing exists when that is not known.
    auto branch = store::git::has_branch(seed, store::contextstore::agent_branch(id));
    if (!branch || *branch) return true;
  }
  // A missing projects directory sets ec and the loop never starts. Inside it, the presence check
  // may set ec for a project without this id, but increment writes ec afresh before the condition
  // reads it, so the walk goes on.
  fs::directory_iterator it(tracked / "projects", ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (present(it->path() / id)) return true;
  return false;
}

}  // namespace

// Refusals come first, then the optional stop, then removal, then word to the daemon. Nothing is
// printed here apart from what confirm does: the outcome and the collected warnings go back to the
// caller. Without force, each refusal returns before anything has been changed.
PurgeResult purge_procedure(std::string_view id_v, bool force, const std::function<bool()>& confirm) {
  const std::string id(id_v);
  PurgeResult out;
  // The id names directories that are deleted whole: one that could reach outside the
  // perch tree is refused before anything else.
  if (auto ok = proto::identity::check_endpoint_id(id); !ok) {
    out.outcome = {PurgeKind::BadId, std::nullopt, proto::identity::fmt_id_error(ok.error())};
    return out;
  }
  // The engine room's id goes through the same removal as any other, but it needs elevation and
  // ends as Reset with its binding file removed too.
  const bool reset = id == store::engine_room::id;
  if (reset && !client::deelevate::is_elevated()) {
    out.outcome.kind = PurgeKind::ElevationRequired;
    return out;
  }
  // Bars the endpoint named in this process's own environment, and force does not lift that:
  // stopping it would end the session the command is running in.
  if (const char* self = std::getenv("QEL_ENDPOINT_ID"); self && id == self) {
    out.outcome.kind = PurgeKind::SelfEndpoint;
    return out;
  }
  const fs::path dir = store::perch::endpoint_dir(id);
  // No record at all is no endpoint online (is_live alone counts a missing one as live).
  std::error_code ec;
  // Decides whether the is_live answer below may be believed. A look-up error leaves it false, and
  // the broker's answer then decides alone.
  const bool recorded = fs::exists(store::perch::info_json_path(id), ec);
  // A session the broker runs for it, bound or not, would outlive its records; a daemon
  // that does not say whether it runs one leaves the records where they are.
  const bool hosted = broker_hosts(id);
  // Has to come before `hosted` is relied on, since a daemon that cannot be reached also makes
  // broker_hosts return false.
  if (auto words = client::daemon_silent()) {
    out.outcome = {PurgeKind::DaemonSilent, std::nullopt, std::move(*words)};
    return out;
  }
  // Either sign is enough. A session the broker hosts counts even when the perch has no record,
  // and a live perch counts even when the broker knows no session.
  if ((recorded && store::info_json::is_live(dir)) || hosted) {
    // Refused before confirm is called, so the user is not asked to approve a purge that would
    // then be turned down.
    if (!force) {
      out.outcome.kind = PurgeKind::Online;
      return out;
    }
    // Asked before the stop, because the stop already ends a session. The offline path asks in its
    // own branch below, so each path to removal confirms exactly once.
    if (!confirm()) {
      out.outcome.kind = PurgeKind::Aborted;
      return out;
    }
    out.warnings.push_back("--force: stopping '" + id + "' before purge ...");
    // Read before stop_endpoint, while the record still names the running process; purge_quiesce
    // needs that pid and start time afterwards.
    const auto recorded_process = store::info_json::read_process(dir);
    auto stop = stop_endpoint(id);
    switch (stop.kind) {
      case StopOutcome::Kind::Stopped:
        break;
      case StopOutcome::Kind::StoppedStale:
        out.warnings.push_back(purge_stale_warning(id, stop.pid.value_or(0)));
        break;
      // The records stay, since they are what the stop commands use to reach the session. The pid
      // travels along so the command can say which tree to end.
      case StopOutcome::Kind::Survived:
        out.outcome = {PurgeKind::SessionSurvived, stop.pid, {}};
        return out;
      // The session can have ended between the check above and the stop. That is the state the
      // purge wants, so it carries on.
      case StopOutcome::Kind::Nothing:
        out.warnings.push_back("--force: nothing by id '" + id + "' was left to stop; continuing with the purge");
        break;
      case StopOutcome::Kind::Silent:
        out.outcome = {PurgeKind::DaemonSilent, std::nullopt, stop.silent};
        return out;
    }
    // The recorded process is waited for only if the stop ended a hosted session; otherwise
    // nullopt leaves that condition out. Running out of time adds a warning and does not refuse
    // the purge.
    if (!purge_quiesce(id, dir, stop.ended_session ? recorded_process : std::nullopt))
      out.warnings.push_back("WARN: '" + id + "' did not fully quiesce within the stop window — purging anyway");
  } else if (!confirm()) {
    out.outcome.kind = PurgeKind::Aborted;
    return out;
  }

  // The point of no return: from here the only failing outcome is TreeRemovalFailed, and other
  // troubles become warnings.
  purge_remove_records(id, out.warnings);
  // An endpoint may have leftovers elsewhere but no perch tree, in which case this block is
  // skipped and the purge still succeeds.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    // Moved aside first: a process still working by the endpoint's paths can no longer
    // add a file to the tree while it is removed.
    if ((ec = store::perch::remove_aside(dir))) {
      out.outcome = {PurgeKind::TreeRemovalFailed, std::nullopt, ec.message()};
      return out;
    }
  }
  store::syncmerge::record_invalidation(store::InvalScope{store::InvalScope::Endpoint{id, std::nullopt}});
  // This node's rows of it leave the snapshots now; the brain drops its own at the tick
  // asked for below, which also tells the other nodes it is offline.
  if (auto self = try_self_node_id_hex()) {
    const auto rows = net::registry::rows_dir();
    // The lock lives in `files` for the whole if statement, so it is held while the rows are
    // dropped. Failing to get it only delays the clean-up.
    if (auto files = net::registry::lock_files(rows))
      (void)net::registry::drop_node_rows_in(rows, id, *self);
    else
      out.warnings.push_back("WARN: this node's registry rows of '" + id + "' were not dropped now (" +
                             files.error().text + "); the daemon drops them at its next registry tick");
  }
  // Sent whether or not the rows were dropped above, and after the removal, so that the tick finds
  // the endpoint already gone.
  client::registryhost::request_advertise_now();
  if (reset) {
    // An absent binding file is not an error for fs::remove, so a reset of an unbound engine room
    // gives no warning.
    fs::remove(store::perch::engine_room_path(), ec);
    if (ec) out.warnings.push_back("WARN: engine-room binding not cleared: " + ec.message());
    out.outcome.kind = PurgeKind::Reset;
    return out;
  }
  out.outcome.kind = PurgeKind::Purged;
  return out;
}

// Only --yes skips the question; --force changes its wording but still asks. After trimming, just
// y, Y, yes and YES agree, so "Yes", an empty line or the end of input all decline.
bool confirm_purge(bool yes, bool force, std::string_view id_v) {
  if (yes) return true;
  const std::string id = proto::oneline::visible(id_v);
  print_stderr(force ? "PURGE '" + id +
                           "': --force will first STOP it if it is running — ending any session it started — then "
                           "delete ALL its records (perch tree, context branches, registry + trust rows). This "
                           "CANNOT be undone. [y/N]: "
                     : "PURGE '" + id +
                           "' and ALL its records (perch tree, context branches, registry + trust rows)? This "
                           "CANNOT be undone. [y/N]: ");
  auto line = read_stdin_line();
  if (!line) return false;
  auto answer = proto::text::trim(*line);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Exit codes: 0 when the purge or reset was done, 2 when this id or shell may not do it, 1 for the
// other outcomes, a declined prompt included.
int cmd_endpoint_purge(std::string_view id_v, bool yes, bool force) {
  // An id that fails the check skips the look-up below, so no path is built from it, and
  // purge_procedure then answers BadId. The engine room skips it too: its reset is valid even with
  // nothing on disk.
  const std::string id(id_v);
  // Purge also clears leftovers, but an id that left nothing at all is not a purge.
  if (proto::identity::check_endpoint_id(id) && id != store::engine_room::id && !purge_finds_anything(id)) {
    proto::oneline::emit("NO_SUCH_ENDPOINT:" + id + ": nothing by that id exists on " + self_node_display() +
                 " — no perch tree, no ready marker, no registry row, no access or visibility rows, no context. "
                         "Nothing was purged.");
    return 1;
  }
  // The prompt is passed as a callback, so it appears only once the procedure has got past its
  // refusals.
  auto r = purge_procedure(id, force, [&] { return confirm_purge(yes, force, id); });
  // Emitted before the outcome line and for failures as well, so a purge that stopped halfway
  // still shows what went before.
  for (const auto& w : r.warnings) proto::oneline::emit(w);
  auto line = [](const std::string& s) { proto::oneline::emit(s); };
  switch (r.outcome.kind) {
    case PurgeKind::Purged:
      line("PURGED:" + id);
      return 0;
    case PurgeKind::Reset:
      line("RESET:" + id +
           " — records cleared and the subnet/adapter binding dropped. The reserved id is still this node's engine "
           "room; re-bind it before bringing it up.");
      return 0;
    case PurgeKind::SelfEndpoint:
      line("ERROR: refusing to purge '" + id + "' — it is THIS session's own running endpoint");
      return 2;
    case PurgeKind::ElevationRequired:
      line("ERROR: resetting '" + id +
           "' sets this node's governance binding and needs an elevated shell — re-run it elevated. A subnet code "
           "does not stand in for elevation here (it answers a different question).");
      return 2;
    case PurgeKind::BadId:
      line("ERROR: refusing to purge '" + id + "': " + r.outcome.error);
      return 2;
    case PurgeKind::Online:
      line("PURGE_REFUSED:" + id + ": a session of it is running — purge is offline-only. Stop it first (`qel "
           "endpoint stop " + id + "`) or pass --force to stop-then-purge; nothing was purged.");
      return 1;
    case PurgeKind::Aborted:
      line("aborted — nothing purged");
      return 1;
    case PurgeKind::SessionSurvived:
      // Prints the text that kill_hosted_subtree returns for this pid; "Reap it as above" in the
      // next message refers to it.
      line(kill_hosted_subtree("STOP", id, r.outcome.pid));
      line("ERROR: nothing was purged — '" + id +
           "' still has a running session, and removing its records would leave that tree with no command able to "
           "reach it. Reap it as above, then re-run the purge.");
      return 1;
    case PurgeKind::DaemonSilent:
      // Avoids saying it twice: an error of "no answer" gains "; nothing was changed", while one
      // that already ends in those words is left as it is.
      line("PURGE_FAIL:" + id + ": " + r.outcome.error +
           (r.outcome.error.ends_with("nothing was changed") ? "" : "; nothing was changed") +
           " — nothing was purged: purge it again once the daemon answers");
      return 1;
    case PurgeKind::TreeRemovalFailed:
      line("ERROR: failed to remove the perch tree for '" + id + "': " + r.outcome.error);
      return 1;
  }
  // Reached only by a kind outside the cases above, and counted as a failure.
  return 1;
}

int verb_run(const EndpointPurge& c, const Invocation&) { return cmd_endpoint_purge(c.id, c.yes, c.force); }

}  // namespace qel::cli

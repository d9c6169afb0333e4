#include "cli/commands/node/cmd_node_daemon.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "cli/core/output.hpp"
#include "cli/core/seams.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_config.hpp"
#include "client/daemon_control.hpp"
#include "client/deelevate.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "proto/text.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/settings.hpp"
#include "platform/utf8.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

namespace {

namespace settings = platform::settings;

std::vector<std::uint32_t> ancestors_of_self() {
  std::vector<std::uint32_t> out;
  std::uint32_t cur = static_cast<std::uint32_t>(::getppid());
  for (int depth = 0; cur > 1 && depth < 64; ++depth) {
    out.push_back(cur);
    auto up = platform::proc::parent_of(cur);
    if (!up) break;
    cur = *up;
  }
  return out;
}

// Whether the daemon brings this endpoint's session back by itself after a restart:
// one with a startup default (replayed whatever its rest state), an online endpoint it
// controls, or a live agent whose rest intent is active.
bool comes_back_by_itself(const std::string& name, const std::vector<client::StartupEndpoint>& startup) {
  if (std::any_of(startup.begin(), startup.end(), [&](const auto& s) { return s.id == name; })) return true;
  auto rec = store::info_json::read(store::perch::endpoint_dir(name));
  if (!rec) return true;  // not an endpoint record: say nothing against it
  if (rec->state == "live_agent" && rec->rest_state && *rec->rest_state == "active") return true;
  return rec->controllable == std::optional<bool>(true) && rec->status && *rec->status == "online";
}


}  // namespace

std::optional<SessionEvidence> agent_session_evidence() {
  if (const char* v = std::getenv("VUN_SESSION_ID"); v && *v && platform::utf8::is_valid_utf8(v))
    return SessionEvidence{"VUN_SESSION_ID", {}};
  for (auto k : {settings::Key::AgentId, settings::Key::EndpointId})
    if (settings::text(k)) return SessionEvidence{std::string(settings::name(k)), {}};
  auto ancestors = ancestors_of_self();
  if (ancestors.empty()) return std::nullopt;
  for (auto& dir : store::perch::list_all_perch_dirs(store::perch::vunery_dir())) {
    auto pid = store::info_json::read_pid(dir);
    if (pid && std::find(ancestors.begin(), ancestors.end(), *pid) != ancestors.end())
      return SessionEvidence{{}, dir.filename().string()};
  }
  return std::nullopt;
}

std::optional<std::string> confirm_stop_kills_sessions(const std::optional<SessionEvidence>& evidence,
                                                       const std::vector<std::string>& live) {
  if (!evidence) return std::nullopt;
  bool by_var = !evidence->variable.empty();
  std::string text = "a broker-stopping command is never run by an qel endpoint (";
  text += by_var ? "$" + evidence->variable + " is set"
                 : "this process runs inside hosted session '" + evidence->endpoint + "'";
  text += "). ";
  if (live.empty()) {
    text += "this would stop the broker that hosts every qel-hosted endpoint on this node";
  } else {
    text += "this would kill the running session(s) of all " + std::to_string(live.size()) +
            " qel-hosted endpoint(s) on this node, including your own: ";
    for (std::size_t i = 0; i < live.size(); ++i) text += (i ? ", " : "") + live[i];
  }
  text += ". No flag overrides this, `--force` included. ";
  text += by_var ? "if you are a human whose shell inherited this, clear it and re-run: unset " + evidence->variable
                 : "run this from a terminal of your own — a shell that is not descended from an agent's hosted "
                   "session";
  return text;
}

qel::Result<std::vector<std::string>, std::string> ask_live_sessions() {
  std::vector<std::string> names;
  if (!client::is_running()) {
    if (auto silent = client::daemon_silent()) return std::unexpected(*silent);
    return names;
  }
  // A daemon still starting, or on a busy machine, may take a while to answer.
  auto b = client::BrokerClient::cold_start_pump(client::broker_socket_name(), platform::clock::now_ms(),
                                                 std::chrono::seconds(10), true);
  if (!b) return std::unexpected(b.error().text);
  auto sessions = client::list_sessions(*b);
  if (!sessions) return std::unexpected(sessions.error().text);
  for (auto& s : sessions->sessions) names.push_back(s.endpoint.empty() ? std::to_string(s.session_id) : s.endpoint);
  // A session still starting is killed by a stop as surely as a running one.
  for (auto& n : sessions->bringing_up)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

std::vector<std::string> list_live_sessions() { return ask_live_sessions().value_or(std::vector<std::string>{}); }

int cmd_node_run(bool detached) {
  auto seams = SeamsScope::current();
  if (!seams->daemon_streams || !seams->run_daemon) {
    proto::oneline::emit("DAEMON_EXIT: this build has no daemon");
    return 1;
  }
  // Said here, while standard error is still the caller's: the daemon's own goes to its log.
  if (auto why = client::start_fault()) {
    proto::oneline::emit("DAEMON_EXIT: " + *why);
    return 1;
  }
  // One that answers now, from whatever runtime directory; one still starting is refused
  // by its lock on the home, in the log.
  if (client::is_running()) {
    proto::oneline::emit("DAEMON_EXIT: " + client::markers::already_served_text());
    return 1;
  }
  if (auto silent = client::daemon_silent()) {
    proto::oneline::emit("DAEMON_EXIT: " + *silent + " — this one serves nothing");
    return 1;
  }
  // The daemon waits on its own sockets only: they are bound by nothing but itself.
  client::ipc::bound_daemon_waits(false);
  seams->daemon_streams(detached);
  if (client::deelevate::can_drop_elevation()) {
    proto::oneline::emit(
        "DAEMON_RUN_ELEVATED: `daemon run` is foreground; from an elevated shell it would respawn in the background "
        "— use `qel node start` for a background daemon, or run from an unelevated shell");
    return 2;
  }
  return seams->run_daemon();
}

int cmd_node_start() {
  auto r = client::start_and_wait();
  switch (r.kind) {
    case client::StartOutcome::Kind::AlreadyRunning:
      proto::oneline::emit("DAEMON_ALREADY_RUNNING");
      return 0;
    case client::StartOutcome::Kind::Started:
      proto::oneline::emit("DAEMON_STARTED");
      return 0;
    case client::StartOutcome::Kind::Failed:
      break;
  }
  proto::oneline::emit("DAEMON_START_FAIL: " + r.error);
  return 1;
}

int cmd_node_stop(bool force) {
  auto asked = ask_live_sessions();
  auto live = asked.value_or(std::vector<std::string>{});
  if (auto refusal = confirm_stop_kills_sessions(agent_session_evidence(), live)) {
    proto::oneline::emit("DAEMON_STOP_REFUSED: " + *refusal);
    return 3;
  }
  // A daemon that did not say what it hosts may host live sessions: only --force stops it.
  if (!asked && !force) {
    proto::oneline::emit("DAEMON_STOP_REFUSED: the daemon did not say which sessions it hosts (" + asked.error() +
                         "), so stopping it could kill live sessions. Try again, or re-run with `qel node stop "
                         "--force` to stop it anyway.");
    // One that takes connections and does not answer ends the command as every other it meets.
    return client::daemon_silent() ? 1 : 3;
  }
  if (!live.empty() && !force) {
    std::sort(live.begin(), live.end());
    const auto startup = client::daemon_config::load().startup_endpoints;
    std::vector<std::string> back, stay;
    for (const auto& n : live) (comes_back_by_itself(n, startup) ? back : stay).push_back(n);
    // Only sessions the daemon resumes by itself are promised a return.
    std::string fate = "they come back on the next `qel node start`";
    if (!stay.empty()) {
      fate = back.empty() ? "they do not come back by themselves"
                          : proto::text::comma_joined(back) + (back.size() == 1 ? " comes" : " come") +
                                " back on the next `qel node start`, " + proto::text::comma_joined(stay) +
                                (stay.size() == 1 ? " does not" : " do not");
      fate += " (start " + proto::text::comma_joined(stay) + " again with `qel endpoint start <name>`)";
    }
    proto::oneline::emit("DAEMON_STOP_REFUSED: the daemon is hosting " + std::to_string(live.size()) +
                         " live session(s) that stopping would kill: " + proto::text::comma_joined(live) +
                 ". Re-run with `qel node stop --force` to stop anyway — " + fate + " — or leave the daemon running.");
    return 3;
  }
  if (auto w = client::markers::write_stop_inhibit(); !w)
    proto::oneline::emit("DAEMON_STOP_INHIBIT_WARN: " + w.error().text + " — implicit api calls may respawn the daemon");
  auto r = client::stop();
  switch (r.kind) {
    case client::StopOutcome::Kind::NotRunning:
      proto::oneline::emit("DAEMON_NOT_RUNNING (already stopped)");
      return 0;
    case client::StopOutcome::Kind::Stopped:
      proto::oneline::emit("DAEMON_STOPPED");
      return 0;
    case client::StopOutcome::Kind::Failed:
      break;
  }
  proto::oneline::emit("DAEMON_STOP_FAIL: " + r.error);
  return 1;
}

int cmd_node_brain(std::uint64_t generation, const std::string& start_reason) {
  // The brain is the daemon's own: its supervisor, not a bound, judges a silent link.
  client::ipc::bound_daemon_waits(false);
  auto seams = SeamsScope::current();
  if (!seams->run_brain) {
    proto::oneline::emit("BRAIN_EXIT: this build has no daemon");
    return 1;
  }
  auto r = seams->run_brain(generation, start_reason);
  if (r) return 0;
  proto::oneline::emit("BRAIN_EXIT: " + r.error());
  return 1;
}

}  // namespace qel::cli

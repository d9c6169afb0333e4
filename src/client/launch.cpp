#include "client/launch.hpp"

#include <atomic>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "client/deelevate.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "proto/diag.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"

extern char** environ;

namespace qel::client::launch {

namespace dz = platform::daemonize;
using platform::io_error;
using platform::IoError;
using platform::IoKind;

namespace {

const std::vector<std::string> daemon_args = {"daemon", "run", "--detached"};

// What every background daemon gets: no session identity, and the state home as an
// absolute path.
std::vector<std::pair<std::string, std::string>> daemon_env_set() {
  std::vector<std::pair<std::string, std::string>> set;
  auto home = store::perch::try_home_dir();
  if (home) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(*home, ec);
    set.emplace_back("QEL_HOME", (ec ? *home : abs).string());
  }
  return set;
}

qel::Result<pid_t, IoError> run_rung(LaunchRung r, const std::string& exe) {
  switch (r) {
    case LaunchRung::Wmi:
      return std::unexpected(io_error(IoKind::Unsupported, "WMI launch: not available on this platform"));
    case LaunchRung::Schtasks:
      return std::unexpected(io_error(IoKind::Unsupported, "schtasks launch: not available on this platform"));
    case LaunchRung::Breakaway:
    case LaunchRung::InJob: {
      auto child = create_detached_process(exe, daemon_args, r == LaunchRung::Breakaway, daemon_env_set(),
                                           session_identity_vars(), std::nullopt);
      if (!child) return std::unexpected(child.error());
      return child->pid;
    }
  }
  return std::unexpected(io_error(IoKind::InvalidInput, "unknown launch rung"));
}

}  // namespace

std::string_view rung_name(LaunchRung r) {
  switch (r) {
    case LaunchRung::Wmi: return "WMI";
    case LaunchRung::Schtasks: return "SCHTASKS";
    case LaunchRung::Breakaway: return "BREAKAWAY";
    case LaunchRung::InJob: return "IN_JOB";
  }
  return "IN_JOB";
}

std::array<LaunchRung, 4> rung_slots() {
  std::array<LaunchRung, 4> slots = {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway,
                                     LaunchRung::InJob};
  auto v = platform::settings::text(platform::settings::Key::ForceLaunchRung);
  if (!v) return slots;
  std::string_view s(*v);
  std::optional<LaunchRung> forced;
  if (s == "wmi") forced = LaunchRung::Wmi;
  if (s == "schtasks") forced = LaunchRung::Schtasks;
  if (s == "breakaway") forced = LaunchRung::Breakaway;
  if (s == "injob") forced = LaunchRung::InJob;
  if (forced) slots.fill(*forced);
  return slots;
}

std::string append_quoted_arg(std::string line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return line + std::string(arg);
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
      line += '"';
    } else {
      line.append(backslashes, '\\');
      line += c;
    }
    backslashes = 0;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
  return line;
}

std::string build_detached_command_line(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = "cmd.exe /c ";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || !kv.starts_with("QEL_")) continue;
    std::string_view value = kv.substr(eq + 1);
    if (value.find('"') != std::string_view::npos) continue;
    line += "set \"" + std::string(kv.substr(0, eq)) + "=" + std::string(value) + "\" & ";
  }
  line += "start \"\" /b ";
  line = append_quoted_arg(std::move(line), exe);
  for (auto& a : args) line = append_quoted_arg(line + " ", a);
  return line;
}

const std::vector<std::string>& session_identity_vars() {
  static const std::vector<std::string> vars = {"QEL_ENDPOINT_ID",        "VUN_SESSION_ID",
                                                "QEL_AGENT_ID",           "QEL_API_TOKEN",
                                                "QEL_INJECT_VERIFY_ECHO", "QEL_INJECT_FORCE_ECHO_MISS",
                                                "QEL_TEST_RESIZE_WINDOW_MS"};
  return vars;
}

void scrub_identity_env() {
  for (auto& v : session_identity_vars()) ::unsetenv(v.c_str());
}

namespace {
std::atomic<bool> self_launch_allowed{false};
}  // namespace

void allow_self_launch() { self_launch_allowed.store(true); }

qel::Result<void, IoError> run_ladder() {
  if (!self_launch_allowed.load())
    return std::unexpected(io_error(IoKind::Unsupported, "this program does not start daemons (only qel does)"));
  auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
  if (!exe) return std::unexpected(io_error(IoKind::NotFound, "the path of the running executable is unknown"));
  return run_ladder_with(*exe);
}

qel::Result<void, IoError> run_ladder_with(const std::string& exe) {
  auto de = deelevate::respawn_unelevated(exe, daemon_args);
  using K = deelevate::DeelevateOutcome::Kind;
  if (de.kind == K::Failed)
    return std::unexpected(io_error(de.error.kind, "DEELEVATE_FAIL: " + de.error.text +
                                                       " — refusing to start an ELEVATED daemon (it would deny "
                                                       "unelevated clients); run qel from an unelevated shell"));
  if (de.kind == K::Respawned) return {};
  if (deelevate::is_elevated())
    proto::diag::line("ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token");

  std::optional<IoError> last;
  for (LaunchRung r : rung_slots()) {
    auto pid = run_rung(r, exe);
    if (!pid) {
      last = pid.error();
      continue;
    }
    proto::diag::line("DAEMON_LAUNCH_VIA_" + std::string(rung_name(r)) + ": pid " + std::to_string(*pid));
    if (auto marker = platform::settings::text(platform::settings::Key::LaunchRungMarker))
      (void)platform::fs::write_file(*marker, rung_name(r));
    if (r == LaunchRung::InJob)
      proto::oneline::emit(
          "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching "
          "terminal/tab closes)");
    return {};
  }
  return std::unexpected(*last);
}

qel::Result<DetachedChild, IoError> create_detached_process(
    const std::string& program, const std::vector<std::string>& args, bool breakaway,
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
    std::optional<int> out_fd) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  for (auto& [k, v] : set) o.env[k] = v;
  o.env_remove = remove;
  o.stdout_fd = out_fd.value_or(-1);
  o.stderr_fd = out_fd.value_or(-1);
  o.null_stdio = true;
  DetachedChild out;
  if (breakaway) {
    dz::DetachedSpawn spec;
    spec.opts = o;
    auto pid = dz::spawn_detached(spec);
    if (!pid) return std::unexpected(pid.error());
    out.pid = *pid;
    return out;
  }
  o.new_session = true;
  auto child = platform::spawn(o);
  if (!child) return std::unexpected(child.error());
  out.pid = child->pid();
  out.process.emplace(std::move(*child));
  return out;
}

qel::Result<DetachedChild, IoError> spawn_in_teardown_job(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
    std::optional<int> out_fd) {
  auto child = create_detached_process(program, args, false, set, remove, out_fd);
  if (!child) return child;
  if (::getpgid(child->pid) == child->pid) {
    child->group = child->pid;
  } else {
    proto::oneline::emit("SERVICE_JOB_UNAVAILABLE: could not assign the child to its teardown Job Object (" +
                         platform::last_os_error().text +
                         ") — the service runs, but a force-kill will not reach its descendants");
  }
  return child;
}

void kill_tree(DetachedChild& child) {
  if (!child.group) {
    if (child.process) (void)child.process->signal(SIGKILL);
    else (void)dz::kill_pid(child.pid, SIGKILL);
    return;
  }
  auto group = dz::kill_group(*child.group, SIGKILL);
  if (child.process) (void)child.process->signal(SIGKILL);
  else (void)dz::kill_pid(child.pid, SIGKILL);
  if (!group)
    proto::oneline::emit("SERVICE_TREE_KILL_INCOMPLETE: the TREE claim was NOT honored for pid " +
                         std::to_string(child.pid) +
                         " — its descendants may still be RUNNING and nothing holds a handle to them, so no later "
                         "sweep can reach them. Tearing down through its process group (" +
                         std::to_string(*child.group) + ") failed (" + group.error().text +
                         "); the process itself was still killed. Kill-time twin of SERVICE_JOB_UNAVAILABLE, which "
                         "announces this same loss at spawn time.");
}

}  // namespace qel::client::launch

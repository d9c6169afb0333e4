/*
 * Runs one service from launch to final exit, and clears away a process left by an earlier daemon
 * run. run builds the command once, then loops: start_service spawns the child and writes its pid
 * file, watch_service waits for an exit or a stop request, and after_exit counts the exit and
 * picks a delayed relaunch or the end. The pid file is removed when the child ends, so one still
 * present at the next start lets orphan_sweep find, verify and kill the leftover. The stop and
 * hold flags come from the Host, which also receives the latch run returns.
 */
#include "daemon/servicehost/supervisor.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "client/launch.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/proc/proc.hpp"
#include "platform/settings.hpp"
#include "proto/envelope.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/launch/templates.hpp"
#include "store/perch/perch.hpp"

namespace qel::daemon::servicehost {

namespace {

using Clock = std::chrono::steady_clock;
namespace dz = platform::daemonize;

// Three lines: pid, image path, creation time. start_service writes them and read_pid_record
// relies on their order.
constexpr std::string_view kPidFile = "service.pid";
constexpr std::string_view kCapture = "startup.capture";

std::uint64_t ms_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Exit statuses as signed 32-bit decimals.
std::string code_text(std::uint32_t code) { return std::to_string(static_cast<std::int32_t>(code)); }

// Stays at 4294967295, since wrapping to 0 would make a service past its limit look new.
std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

// One leading '+' is allowed and the rest must be digits to the end: "+42" gives 42, while "42x",
// "-5", an empty string and the overflowing "4294967296" give none.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Cuts the first line off `rest` and drops its line ending: "12\r\n/bin/x" yields "12" and leaves
// "/bin/x". Once `rest` is used up, further calls yield empty lines, so a short pid file reads as
// blank fields.
std::string_view take_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void truncate(const std::filesystem::path& p) { (void)platform::fs::write_file(p, ""); }

// Sleeps `ms` in slices of at most 50 ms, ending early on the stop flag.
void sleep_unless_stopped(std::uint64_t ms, const std::atomic<bool>& stop) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  // A delay of 120 ms is slept as about 50, 50 and 20, so a stop is noticed within some 50 ms.
  while (!stop.load() && Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(50)));
  }
}

// Waits up to `ms` for the child to end: its status, nothing on a timeout, or the
// failure of the wait.
qel::Result<std::optional<platform::ExitStatus>, platform::IoError> wait_for(platform::ChildProcess& c, int ms) {
  // A pidfd becomes readable when its process ends, so poll wakes at that moment; without one, the
  // loop below has to look every 10 ms.
  if (c.pidfd() >= 0) {
    pollfd p{c.pidfd(), POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno != EINTR) return std::unexpected(platform::last_os_error());
    // An interrupted poll counts as a timeout and can end the wait early; watch_service simply
    // calls again.
    if (r <= 0) return std::optional<platform::ExitStatus>{};
    return c.try_wait();
  }
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto st = c.try_wait();
    if (!st || *st || Clock::now() >= end) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string SweepOutcome::text() const {
  switch (kind) {
    case Kind::NoRecord: return "NoRecord";
    case Kind::AlreadyDead: return "AlreadyDead";
    case Kind::Killed: return "Killed";
    case Kind::KillFailed: return "KillFailed(" + std::to_string(pid) + ")";
    case Kind::NotOurs: return "NotOurs(" + std::to_string(pid) + ")";
    case Kind::Unverifiable: return "Unverifiable(" + std::to_string(pid) + ")";
  }
  return "NoRecord";
}

// Pid 0 names no recorded service, and a signal sent to it would go to the daemon's own process
// group. The start time is passed along because a pid can be reissued once its process has ended.
bool PidRecord::gone() const { return pid == 0 || !platform::proc::recorded_process_runs(pid, started_at); }

// Only the pid is required. A file with "4711", a blank line and "88123" gives a record without an
// image but with a start time; a third line that is not wholly a number leaves started_at empty.
std::optional<PidRecord> read_pid_record(const std::filesystem::path& service_dir) {
  auto text = platform::fs::read_file(service_dir / kPidFile);
  if (!text || !platform::fs::is_utf8(*text)) return std::nullopt;
  std::string_view rest = *text;
  auto pid = parse_pid(proto::text::trim(take_line(rest)));
  if (!pid) return std::nullopt;
  PidRecord r{*pid, std::nullopt, std::nullopt};
  auto image = proto::text::trim(take_line(rest));
  if (!image.empty()) r.image = std::string(image);
  auto started = proto::text::trim(take_line(rest));
  std::uint64_t t = 0;
  if (auto [p, ec] = std::from_chars(started.data(), started.data() + started.size(), t);
      !started.empty() && ec == std::errc() && p == started.data() + started.size())
    r.started_at = t;
  return r;
}

// Call this only while no supervisor for the option is live, as ensure_started does; otherwise the
// pid file names the running child. A live process is killed only if its image path matches the
// recorded one, since the pid alone may by now belong to something else.
SweepOutcome orphan_sweep(const std::filesystem::path& service_dir, const std::string& option) {
  using K = SweepOutcome::Kind;
  const auto pid_file = service_dir / kPidFile;
  auto rec = read_pid_record(service_dir);
  if (!rec) return {K::NoRecord, 0};
  if (rec->gone()) {
    (void)platform::fs::remove_file(pid_file);
    return {K::AlreadyDead, 0};
  }
  const std::string pid = std::to_string(rec->pid);
  auto live = platform::proc::image_path(rec->pid);
  if (!live || !rec->image) {
    proto::oneline::emit("SERVICE_ORPHAN_UNVERIFIABLE:" + option + ": pid " + pid +
                         " is alive but its image path could not be verified — reported, NOT killed");
    (void)platform::fs::remove_file(pid_file);
    return {K::Unverifiable, rec->pid};
  }
  if (proto::text::ascii_lower(proto::text::to_valid_utf8(*live)) !=
      proto::text::ascii_lower(proto::text::to_valid_utf8(*rec->image))) {
    proto::oneline::emit("SERVICE_ORPHAN_RECYCLED:" + option + ": pid " + pid +
                         " is alive but runs a different image — the pid was reissued; nothing killed");
    (void)platform::fs::remove_file(pid_file);
    return {K::NotOurs, rec->pid};
  }
  // The service led a process group of its own: it goes with everything it started.
  const auto p = static_cast<pid_t>(rec->pid);
  // The group is signalled only if the process leads it; otherwise the group id belongs to another
  // process and the signal would hit unrelated members. The process itself is signalled in both
  // cases.
  if (::getpgid(p) == p) (void)dz::kill_group(p, SIGKILL);
  (void)dz::kill_pid(p, SIGKILL);
  const auto end = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    // A killed process does not vanish at once, so it is checked every 25 ms for up to 2 s, with
    // one more look after the last sleep.
    if (rec->gone()) {
      proto::oneline::emit("SERVICE_ORPHAN_REAPED:" + option + ": pid " + pid + " (path-verified)");
      (void)platform::fs::remove_file(pid_file);
      return {K::Killed, rec->pid};
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  proto::oneline::emit("SERVICE_ORPHAN_KILL_FAILED:" + option + ": pid " + pid +
                       " still alive after the kill — refusing to start a second instance on top of it");
  // The pid file is left in place in this case, so a later sweep can try the same process again.
  return {K::KillFailed, rec->pid};
}

qel::Result<std::vector<std::string>, std::string> build_command(const std::string& adapter_name,
                                                                 const std::string& adapter_dir,
                                                                 const Service& service) {
  // Templates are expanded first, and then only the program, not its arguments, is resolved
  // against the adapter directory.
  runtime::TemplateValues values{{"adapter_name", adapter_name}, {"adapter_dir", adapter_dir}};
  auto args = runtime::expand_command_template(service.command, values);
  if (!args) return std::unexpected(args.error().text());
  if (args->empty()) return std::unexpected(std::string("empty service command"));
  (*args)[0] = runtime::resolve_program_path((*args)[0], adapter_dir);
  return std::move(*args);
}

std::vector<std::pair<std::string, std::string>> service_env(const std::string& option,
                                                             const std::filesystem::path& service_dir) {
  std::vector<std::pair<std::string, std::string>> env{
      {"QEL_SERVICE_OPTION", option},
      {"QEL_SERVICE_DIR", service_dir.string()},
      {"QEL_HOME", store::perch::home_dir().string()},
  };
  if (auto exe = platform::current_exe()) env.emplace_back("QEL_BIN", exe->string());
  return env;
}

std::optional<std::string> capture_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::int64_t>(in.tellg());
  if (size < 0) return std::nullopt;
  // Keeps the last 4096 bytes: a capture of 10000 bytes is read from offset 5904, one of 1000 from
  // the start. The cut can split a character, which to_valid_utf8 below takes care of.
  in.seekg(size > 4096 ? size - 4096 : 0);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const auto text = proto::text::to_valid_utf8(bytes);
  auto t = proto::text::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Policy effective_policy(const Policy& p) {
  using platform::settings::Key;
  Policy out = p;
  if (auto base = platform::settings::decimal(Key::TestServiceRelaunchBaseMs)) out.relaunch_base_ms = base;
  if (auto window = platform::settings::decimal(Key::TestServiceStartupWindowMs)) out.startup_window_ms = window;
  return out;
}

namespace {

// What every launch of one service shares.
struct ServiceLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> remove{"QEL_ENDPOINT_ID", "VUN_SESSION_ID", "QEL_AGENT_ID"};
  std::filesystem::path capture, pid_file;
};

// Consecutive exits inside the start-up window, and consecutive crash exits.
struct ServiceExits {
  // An exit inside the window raises both counters; a later one resets `quick` but still raises
  // `crashes`. With a start-up limit of 3 and a crash limit of 5, the exits short, short, long,
  // short, short give quick 1, 2, 0, 1, 2 and crashes 1 to 5, so the fifth ends in GaveUp.
  std::uint32_t quick = 0, crashes = 0;
};

// What follows an exit: a relaunch after `delay_ms`, or the end with `latch`.
struct AfterServiceExit {
  // The default value, no relaunch and no latch, is the quiet end used for a stop or a hold.
  bool relaunch = false;
  std::uint64_t delay_ms = 0;
  std::optional<LatchRecord> latch;
};

// Starts the service once, with its output captured afresh, and records its pid.
qel::Result<client::launch::DetachedChild, LatchRecord> start_service(const Supervised& s, const ServiceLaunch& l) {
  // Emptied before each launch, so that a start-up fault quotes the output of the last launch and
  // not of earlier ones.
  truncate(l.capture);
  auto out = dz::open_append(l.capture);
  auto child = out ? client::launch::spawn_in_teardown_job(l.program, l.args, l.env, l.remove, out->get())
                   : std::unexpected(out.error());
  out = platform::Fd();  // the child holds its own copy
  // A child without a process handle could not be waited for, so it counts as a failed spawn.
  // Either way run ends with this latch and does not retry.
  if (!child || !child->process) {
    const std::string text = "spawn " + l.program + ": " + (child ? std::string("no handle") : child.error().text);
    proto::oneline::emit("SERVICE_STARTUP_FAULT:" + s.option + ": " + text);
    return std::unexpected(LatchRecord{ServiceLatch::StartupFault, text});
  }
  const auto pid = static_cast<std::uint32_t>(child->pid);
  auto image = platform::proc::image_path(pid);
  auto born = platform::proc::creation_time(pid);
  (void)platform::fs::write_file(l.pid_file, std::to_string(pid) + "\n" + image.value_or("") + "\n" +
                                                 (born ? std::to_string(*born) + "\n" : std::string()));
  proto::oneline::emit("SERVICE_STARTED:" + s.option + ": pid " + std::to_string(pid) + " (" + l.program + ")");
  return std::move(*child);
}

// Waits for the child to exit, emptying the capture once the start-up window has
// passed: its status, or none when it must be stopped (a stop request, or a wait that
// failed).
std::optional<platform::ExitStatus> watch_service(const Supervised& s, const ServiceLaunch& l,
                                          client::launch::DetachedChild& child, Clock::time_point t0) {
  bool emptied = false;
  for (;;) {
    // Checked before every wait of at most 100 ms, which bounds how long a stop request goes
    // unnoticed.
    if (s.stop_flag->load()) return std::nullopt;
    // after_exit quotes the capture only for exits inside the window, so the start-up output has
    // no further use after it.
    if (!emptied && ms_since(t0) >= s.policy.startup_window_ms) {
      truncate(l.capture);
      emptied = true;
    }
    auto w = wait_for(*child.process, 100);
    if (!w) {
      proto::oneline::emit("SERVICE_OBSERVE_FAIL:" + s.option + ": " + w.error().text +
                           " — stopping the child rather than supervising blind");
      return std::nullopt;
    }
    if (*w) return *w;
  }
}

void stop_service(const Supervised& s, const ServiceLaunch& l, client::launch::DetachedChild& child) {
  // Kills without a grace period; where a cooperative phase applies, quiesce_option has gone
  // through it before the stop flag is raised. The wait that follows also collects the exit
  // status.
  client::launch::kill_tree(child);
  auto w = wait_for(*child.process, 2000);
  (void)platform::fs::remove_file(l.pid_file);
  if (!w || !*w)
    proto::oneline::emit("SERVICE_KILL_UNCONFIRMED:" + s.option + ": pid " + std::to_string(child.pid) +
                         " did not read as exited after the kill");
}

// Counts the exit and says whether the service goes again: not when stopped or held,
// nor after a start-up burst or a crash loop.
AfterServiceExit after_exit(const Supervised& s, const ServiceLaunch& l, ServiceExits& n,
                            client::launch::DetachedChild& child, const platform::ExitStatus& status,
                            Clock::time_point t0) {
  const auto& policy = s.policy;
  // Whatever the service left in its group goes with it.
  if (child.group) (void)dz::kill_group(*child.group, SIGKILL);
  const std::uint64_t elapsed = ms_since(t0);
  const std::string code = code_text(status.code);
  (void)platform::fs::remove_file(l.pid_file);
  // Stop and hold are tested before any counting, so an exit that was asked for adds to no limit
  // and leaves no latch, whatever its code.
  if (s.stop_flag->load()) return {};
  if (s.hold_flag->load()) {
    proto::oneline::emit("SERVICE_QUIESCED:" + s.option + ": cooperative exit (code " + code + ") under hold");
    return {};
  }
  // The border belongs to the long runs: with a window of 5000 ms, an exit at 4999 is quick and
  // one at 5000 is not.
  if (elapsed < policy.startup_window_ms) {
    n.quick = saturating_inc(n.quick);
    n.crashes = saturating_inc(n.crashes);
    // Tested before the crash limit, so an exit that reaches both limits is latched as
    // StartupFault, with the captured output as its detail.
    if (n.quick >= policy.startup_exit_limit) {
      auto tail = capture_tail(l.capture);
      std::string block = "SERVICE_STARTUP_FAULT:" + s.option + ": " + std::to_string(n.quick) +
                          " consecutive exits under " + std::to_string(policy.startup_window_ms) + "ms (last code " +
                          code + ") — a configuration fault, not a flap" +
                          (tail ? "\n" + *tail : std::string("\n(the service wrote nothing to stdout or stderr)"));
      proto::oneline::write_stderr(proto::with_trailing_newline(block));
      return {false, 0, LatchRecord{ServiceLatch::StartupFault, tail}};
    }
  } else {
    n.quick = 0;
    n.crashes = saturating_inc(n.crashes);
  }
  if (n.crashes >= policy.crash_exit_limit) {
    proto::oneline::emit("SERVICE_GAVE_UP:" + s.option + ": " + std::to_string(n.crashes) +
                         " consecutive crash-exits (last code " + code +
                         ") — relaunch suppressed until the next daemon boot, re-registration or update-hold "
                         "release");
    return {false, 0, LatchRecord{ServiceLatch::GaveUp, std::nullopt}};
  }
  const std::uint64_t delay = relaunch_delay_ms(policy, n.crashes);
  proto::oneline::emit("SERVICE_EXIT:" + s.option + ": code " + code + " after " + std::to_string(elapsed) +
                       "ms (crash " + std::to_string(n.crashes) + "/" + std::to_string(policy.crash_exit_limit) +
                       ", relaunch in " + std::to_string(delay) + "ms)");
  return {true, delay, std::nullopt};
}

}  // namespace

// Blocks the supervisor thread for the life of the service. Gives a latch when the service is
// given up, none after a stop or an exit under hold. Both flags must be non-null and the service
// directory must exist, which ensure_started sees to.
std::optional<LatchRecord> run(const Supervised& s) {
  auto argv = build_command(s.adapter_name, s.adapter_dir, s.service);
  if (!argv) {
    proto::oneline::emit("SERVICE_STARTUP_FAULT:" + s.option + ": " + argv.error());
    return LatchRecord{ServiceLatch::StartupFault, argv.error()};
  }
  ServiceLaunch l;
  l.program = argv->front();
  l.args.assign(argv->begin() + 1, argv->end());
  l.env = service_env(s.option, s.service_dir);
  l.capture = s.service_dir / kCapture;
  l.pid_file = s.service_dir / kPidFile;
  ServiceExits exits;
  for (;;) {
    // Also catches a stop that cut the relaunch delay short, before another child is started.
    if (s.stop_flag->load()) return std::nullopt;
    auto child = start_service(s, l);
    if (!child) return child.error();
    // The window is measured from here, after the spawn, so time spent launching does not count as
    // running time.
    const auto t0 = Clock::now();
    auto status = watch_service(s, l, *child, t0);
    if (!status) {
      stop_service(s, l, *child);
      return std::nullopt;
    }
    auto next = after_exit(s, l, exits, *child, *status, t0);
    if (!next.relaunch) return next.latch;
    sleep_unless_stopped(next.delay_ms, *s.stop_flag);
  }
}

}  // namespace qel::daemon::servicehost

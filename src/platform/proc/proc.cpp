#include "platform/proc/proc.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "platform/fs/fs.hpp"

namespace qel::platform::proc {

namespace {

struct StatLine {
  char state = '?';
  std::uint32_t ppid = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t cpu_ticks = 0;  // user and system time (fields 14 and 15)
};

enum class StatRead { Ok, Missing, Unreadable };

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22) ...". The command name
// may hold spaces and parentheses, so the fields are counted from the last ')'.
StatRead read_stat(std::uint32_t pid, StatLine& out) {
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    return (text.error().os_code == ENOENT || text.error().os_code == ESRCH) ? StatRead::Missing
                                                                            : StatRead::Unreadable;
  }
  std::string_view s = *text;
  auto close = s.rfind(')');
  if (close == std::string_view::npos) return StatRead::Unreadable;
  s.remove_prefix(close + 1);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size() && fields.size() < 20) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
    if (j > i) fields.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  // fields[0] is field 3 (state), fields[1] field 4 (ppid), fields[19] field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return StatRead::Unreadable;
  out.state = fields[0][0];
  auto p1 = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), out.ppid);
  auto p2 = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(),
                            out.start_ticks);
  if (p1.ec != std::errc{} || p2.ec != std::errc{}) return StatRead::Unreadable;
  std::uint64_t user = 0, sys = 0;
  (void)std::from_chars(fields[11].data(), fields[11].data() + fields[11].size(), user);
  (void)std::from_chars(fields[12].data(), fields[12].data() + fields[12].size(), sys);
  out.cpu_ticks = user + sys;
  return StatRead::Ok;
}

bool is_zombie(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::optional<std::uint64_t> boot_time_secs() {
  auto text = fs::read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view s = *text;
  auto pos = s.find("\nbtime ");
  if (pos == std::string_view::npos) return std::nullopt;
  s.remove_prefix(pos + 7);
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{}) return std::nullopt;
  return v;
}

// The wall-clock form an older build recorded: boot time plus the start ticks. It moves
// whenever the clock is stepped, so it is only ever compared with what such a record holds.
std::optional<FileTime> to_filetime(std::uint64_t start_ticks) {
  auto btime = boot_time_secs();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) return std::nullopt;
  const std::uint64_t ticks_per_sec = static_cast<std::uint64_t>(hz);
  const std::uint64_t in_boot = (start_ticks / ticks_per_sec) * 10000000ull +
                                (start_ticks % ticks_per_sec) * 10000000ull / ticks_per_sec;
  return kUnixEpochAsFileTime + *btime * 10000000ull + in_boot;
}

constexpr unsigned kTickBits = 40;

// This boot as 16 bits that are never 0: a hash of the kernel's boot id, read once (a
// process never outlives the boot it runs in).
std::uint64_t boot_tag() {
  static const std::uint64_t tag = [] {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : boot_id()) h = (h ^ c) * 1099511628211ull;
    return h % 0xFFFFull + 1;
  }();
  return tag;
}

// What the kernel keeps for a process: the boot it runs in and its start ticks since that
// boot. Unlike a wall-clock time this holds still when the clock is stepped, and stays
// below kUnixEpochAsFileTime, so that a record holding it is told from an older one.
FileTime identity_of(std::uint64_t start_ticks) {
  return (boot_tag() << kTickBits) | (start_ticks & ((1ull << kTickBits) - 1));
}

// Whether the process whose stat line started at `start_ticks` is the one recorded as
// `recorded`, in either form.
bool started_as(std::uint64_t start_ticks, FileTime recorded) {
  if (!is_wall_clock_identity(recorded)) return identity_of(start_ticks) == recorded;
  auto legacy = to_filetime(start_ticks);
  return legacy && *legacy == recorded;
}

bool proc_listable() {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  ::closedir(d);
  return true;
}

}  // namespace

const std::string& boot_id() {
  static const std::string id = [] {
    auto text = fs::read_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::string();
    return text->substr(0, text->find('\n'));
  }();
  return id;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> process_snapshot() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::uint32_t pid = 0;
    std::string_view name = e->d_name;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc{} || r.ptr != name.data() + name.size()) continue;
    StatLine st;
    if (read_stat(pid, st) != StatRead::Ok || is_zombie(st.state)) continue;
    out.emplace_back(pid, st.ppid);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  StatLine st;
  if (read_stat(pid, st) != StatRead::Ok || is_zombie(st.state)) return std::nullopt;
  return st.ppid;
}

Presence in_snapshot(std::uint32_t pid) {
  if (!proc_listable()) return Presence::NoSnapshot;
  if (pid == 0) return Presence::Absent;
  StatLine st;
  switch (read_stat(pid, st)) {
    case StatRead::Ok: return is_zombie(st.state) ? Presence::Absent : Presence::Present;
    case StatRead::Missing: return Presence::Absent;
    case StatRead::Unreadable: break;
  }
  // Listed but unreadable: the snapshot would still list it.
  return Presence::Present;
}

bool can_open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  StatLine st;
  if (read_stat(pid, st) == StatRead::Ok && is_zombie(st.state)) return false;
  return true;
}

SnapshotGone snapshot_gone(std::uint32_t pid) {
  using K = SnapshotGone::Kind;
  if (!proc_listable()) return {K::Unknown, 0};
  if (pid == 0) return {K::Unknown, 0};
  StatLine st;
  switch (read_stat(pid, st)) {
    case StatRead::Missing: return {K::Gone, 0};
    case StatRead::Unreadable: return {K::Unknown, 0};
    case StatRead::Ok: break;
  }
  if (is_zombie(st.state)) return {K::Gone, 0};
  return {K::Alive, identity_of(st.start_ticks), st.start_ticks};
}

bool SnapshotGone::is(FileTime recorded) const { return kind == Kind::Alive && started_as(start_ticks, recorded); }

std::optional<FileTime> creation_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  StatLine st;
  if (read_stat(pid, st) != StatRead::Ok || is_zombie(st.state)) return std::nullopt;
  return identity_of(st.start_ticks);
}

bool is_recorded_process(std::uint32_t pid, FileTime started_at) {
  if (pid == 0) return false;
  StatLine st;
  if (read_stat(pid, st) != StatRead::Ok || is_zombie(st.state)) return false;
  return started_as(st.start_ticks, started_at);
}

bool is_stopped(std::uint32_t pid) {
  StatLine st;
  return pid != 0 && read_stat(pid, st) == StatRead::Ok && (st.state == 'T' || st.state == 't');
}

std::optional<RunMark> run_mark(std::uint32_t pid) {
  StatLine st;
  if (pid == 0 || read_stat(pid, st) != StatRead::Ok) return std::nullopt;
  return RunMark{st.state, st.cpu_ticks};
}

bool recorded_process_runs(std::uint32_t pid, std::optional<FileTime> started_at) {
  return started_at ? is_recorded_process(pid, *started_at) : can_open(pid);
}

std::uint8_t pid_liveness(bool pid_present, std::uint32_t pid, bool strict, FileTime started_at) {
  if (!pid_present || pid == 0) return 2;
  auto g = snapshot_gone(pid);
  switch (g.kind) {
    case SnapshotGone::Kind::Gone: return 1;
    case SnapshotGone::Kind::Unknown: return 2;
    case SnapshotGone::Kind::Alive: return (strict && !g.is(started_at)) ? 1 : 0;
  }
  return 2;
}

std::optional<FileTime> start_wall_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  StatLine st;
  if (read_stat(pid, st) != StatRead::Ok || is_zombie(st.state)) return std::nullopt;
  return to_filetime(st.start_ticks);
}

namespace {

// Where /proc/<pid>/<name> leads, or none.
std::optional<std::string> proc_link(std::uint32_t pid, std::string_view name) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

std::optional<std::string> image_path(std::uint32_t pid) { return proc_link(pid, "exe"); }

std::optional<std::string> image_file_name(std::uint32_t pid) {
  auto p = image_path(pid);
  if (!p) return std::nullopt;
  auto slash = p->rfind('/');
  return slash == std::string::npos ? *p : p->substr(slash + 1);
}

std::optional<std::string> command_line(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  std::replace(text->begin(), text->end(), '\0', ' ');
  return *text;
}

std::optional<std::map<std::string, std::string>> environment(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return std::nullopt;
  std::map<std::string, std::string> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    // The first of a name counts, as for getenv.
    if (const auto eq = entry.find('='); eq != std::string_view::npos && eq > 0)
      out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto env = environment(pid);
  if (!env) return std::nullopt;
  auto it = env->find(std::string(name));
  if (it == env->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> working_directory(std::uint32_t pid) {
  auto dir = proc_link(pid, "cwd");
  // A directory removed since: the process's relative paths lead nowhere known.
  if (!dir || dir->front() != '/' || dir->ends_with(" (deleted)")) return std::nullopt;
  return dir;
}

namespace {

// Inode to path of each listening socket of /proc/<pid>/net/unix: "Num RefCount Protocol
// Flags Type St Inode Path", the flags holding 0x10000 for a listener. Abstract and
// unnamed sockets have no path and are left out.
std::unordered_map<std::string, std::string> listening_unix_table(std::uint32_t pid) {
  std::unordered_map<std::string, std::string> out;
  auto text = fs::read_file("/proc/" + std::to_string(pid) + "/net/unix");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    std::string_view field[7];
    std::size_t at = 0;
    bool whole = true;
    for (auto& f : field) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) {
        whole = false;
        break;
      }
      const auto end = std::min(line.find(' ', at), line.size());
      f = line.substr(at, end - at);
      at = end;
    }
    if (!whole || at >= line.size()) continue;
    unsigned long flags = 0;
    auto [p, ec] = std::from_chars(field[3].data(), field[3].data() + field[3].size(), flags, 16);
    if (ec != std::errc{} || p != field[3].data() + field[3].size() || (flags & 0x10000UL) == 0) continue;
    const std::string_view path = line.substr(at + 1);
    if (path.empty() || path.front() != '/') continue;
    out.emplace(std::string(field[6]), std::string(path));
  }
  return out;
}

}  // namespace

std::vector<std::string> listening_unix_sockets(std::uint32_t pid) {
  std::vector<std::string> out;
  if (pid == 0) return out;
  const auto table = listening_unix_table(pid);
  if (table.empty()) return out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[64];
    const auto n = ::readlink((fds + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string_view link(buf, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    auto found = table.find(std::string(link.substr(8, link.size() - 9)));
    if (found != table.end() && std::find(out.begin(), out.end(), found->second) == out.end())
      out.push_back(found->second);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qel::platform::proc

#include "store/perch/perch.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/utf8.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"
#include "store/trust/empowerments.hpp"

namespace qel::store::perch {

namespace pfs = platform::fs;
using platform::IoKind;

namespace {

// ---- environment ----

enum class EnvState { Missing, NotUnicode, Ok };
struct EnvVar {
  EnvState state = EnvState::Missing;
  std::string value;
};

// Whether each state home's identity directory was there when this process first
// named a path inside it. Every identity path is made here, so no writer of this
// process can have created the directory before that first look.
std::mutex& identity_seen_mutex() {
  static std::mutex m;
  return m;
}
std::map<Path, bool>& identity_seen() {
  static std::map<Path, bool> m;
  return m;
}

// Whether each state home held nothing yet when this process first named it: no entry
// but the daemon's settings and registered adapters, which hold no node state.
std::map<Path, bool>& home_seen_empty() {
  static std::map<Path, bool> m;
  return m;
}

bool held_nothing(const Path& home) {
  DIR* d = ::opendir(home.c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == "adapters" || name == "daemon.json") continue;
    empty = false;
    break;
  }
  ::closedir(d);
  return empty;
}

void note_home(const Path& home) {
  std::lock_guard g(identity_seen_mutex());
  auto& seen = home_seen_empty();
  if (!seen.contains(home)) seen.emplace(home, held_nothing(home));
}

Path note_identity(Path home) {
  std::lock_guard g(identity_seen_mutex());
  auto& seen = identity_seen();
  if (!seen.contains(home)) seen.emplace(home, pfs::exists_no_follow(home / "identity"));
  return home;
}

Path home_join(std::string_view a) {
  if (a == "identity") return note_identity(home_dir()) / std::string(a);
  return home_dir() / std::string(a);
}
Path home_join(std::string_view a, std::string_view b) {
  if (a == "identity") return note_identity(home_dir()) / std::string(a) / std::string(b);
  return home_dir() / std::string(a) / std::string(b);
}
Path home_join(std::string_view a, std::string_view b, std::string_view c) {
  if (a == "identity") return note_identity(home_dir()) / std::string(a) / std::string(b) / std::string(c);
  return home_dir() / std::string(a) / std::string(b) / std::string(c);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- directory listing ----

// Names of a directory's entries, sorted byte-wise; none when it cannot be opened.
std::optional<std::vector<std::string>> list_dir(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool regular_file_followed(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A real directory (not a link) that holds a regular file info.json.
bool is_perch_dir(const Path& p) {
  return pfs::is_real_dir(p) && regular_file_followed(p / "info.json");
}

// ---- text helpers ----

// Reads a marker file as UTF-8 text; none when absent, unreadable or not UTF-8.
std::optional<std::string> read_text(const Path& p) {
  auto r = pfs::read_state_file(p);
  if (!r || !pfs::is_utf8(*r)) return std::nullopt;
  return std::move(*r);
}

IoError invalid_input(std::string text) { return platform::io_error(IoKind::InvalidInput, std::move(text)); }

IoError fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return platform::from_errno(ec.value());
  return platform::io_error(IoKind::Other, ec.message());
}

constexpr std::string_view kBadAdapterName = "adapter name must be a single safe path segment";

}  // namespace

// ---- state home ----

qel::Result<Path, std::string> home_in_environment(const EnvLookup& env) {
  auto read = [&](const char* name) -> EnvVar {
    auto v = env(name);
    if (!v) return {};
    if (!platform::utf8::is_valid_utf8(*v)) return {EnvState::NotUnicode, std::move(*v)};
    return {EnvState::Ok, std::move(*v)};
  };
  namespace st = platform::settings;
  if (auto v = st::text_of(st::of(st::Key::Home), env(st::name(st::Key::Home).data()))) return Path(*v);
  if (auto v = read("LOCALAPPDATA"); v.state == EnvState::Ok && !v.value.empty()) return Path(v.value) / "qel-core";
  if (auto v = read("XDG_DATA_HOME"); v.state == EnvState::Ok && !v.value.empty()) return Path(v.value) / "qel-core";
  auto home = read("HOME");
  switch (home.state) {
    case EnvState::Ok: return Path(home.value) / ".local" / "share" / "qel-core";
    case EnvState::Missing:
      return std::unexpected(std::string("QEL_HOME, LOCALAPPDATA or HOME must be set: NotPresent"));
    case EnvState::NotUnicode:
      return std::unexpected("QEL_HOME, LOCALAPPDATA or HOME must be set: NotUnicode(" +
                             proto::text::debug_str(home.value) + ")");
  }
  return std::unexpected(std::string("QEL_HOME, LOCALAPPDATA or HOME must be set: NotPresent"));
}

qel::Result<Path, std::string> try_home_dir() {
  return home_in_environment([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Path home_dir() {
  auto h = try_home_dir();
  if (!h) internal_failure(h.error());
  note_home(*h);
  return std::move(*h);
}

std::optional<std::string> home_fault() {
  auto h = try_home_dir();
  if (!h) return h.error();
  const bool from_var = platform::settings::text(platform::settings::Key::Home).has_value();
  const std::string named = (from_var ? "QEL_HOME " : "the state home ") + h->string();
  const std::string fix = from_var ? "; point QEL_HOME at a directory (it is created when missing)"
                                   : "; move it aside or set QEL_HOME to a directory (it is created when missing)";
  struct stat st {};
  if (::stat(h->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return named + " is not a directory" + fix;
  }
  if (errno == ENOTDIR) return named + " has a file where a directory of its path should be" + fix;
  return std::nullopt;
}

// ---- fixed paths ----

Path identity_dir() { return home_join("identity"); }
bool identity_dir_created_here() {
  Path home = note_identity(home_dir());
  std::lock_guard g(identity_seen_mutex());
  return !identity_seen().at(home);
}
bool home_held_nothing() {
  Path home = home_dir();
  std::lock_guard g(identity_seen_mutex());
  return home_seen_empty().at(home);
}
Path trust_dir() { return home_join("identity", "trust"); }
Path vunery_dir() { return home_join("vunery"); }
Path tracked_dir() { return home_join("tracked"); }
Path adapters_dir() { return home_join("adapters"); }
Path epoch_path() { return home_join("identity", "epoch"); }
Path notifs_db_path() { return home_join("identity", "notifs.db"); }
Path roster_path() { return home_join("identity", "roster.json"); }
Path subnet_store_path() { return home_join("identity", "subnet.json"); }
Path node_key_path() { return home_join("identity", "node.key"); }
Path visibility_path() { return home_join("identity", "visibility.json"); }
Path attachment_path() { return home_join("identity", "attachment.json"); }
Path psyche_ops_path() { return home_join("identity", "psyche-ops"); }
Path rotation_pending_path() { return home_join("identity", "rotation-pending.json"); }
Path seals_path() { return home_join("identity", "trust", "seals.json"); }
Path engine_room_path() { return home_join("identity", "trust", "engine-room.json"); }
Path enrollments_path() { return home_join("identity", "trust", "enrollments.json"); }
Path seal_ceremony_gate_path() { return home_join("identity", "trust", "seal-ceremony-gate.json"); }
Path engine_room_gate_path() { return home_join("identity", "trust", "engine-room-gate.json"); }
Path engine_room_cwd_dir() { return home_join("engineroom", "cwd"); }
Path serve_snapshots_dir() { return serve_snapshots_dir_in(home_dir()); }
Path serve_registry_path() { return serve_registry_path_in(home_dir()); }
Path serve_snapshots_dir_in(const Path& base) { return base / "serve" / "snapshots"; }
Path serve_registry_path_in(const Path& base) { return base / "serve" / "registry"; }
Path services_dir_for(std::string_view name) { return services_dir_in(home_dir(), name); }
Path services_dir_in(const Path& base, std::string_view name) {
  return base / "services" / safe_segment(name);
}
Path session_dir(std::string_view key) { return home_join("sessions", session_key(key)); }

// ---- endpoint directories ----

std::optional<std::size_t> worker_suffix_pos(std::string_view name) {
  auto p = name.rfind("-w");
  if (p == std::string_view::npos) return std::nullopt;
  return p;
}

bool is_worker_name(std::string_view name) {
  auto p = worker_suffix_pos(name);
  return p && *p != 0 && all_digits(name.substr(*p + 2));
}

bool is_psyche_name(std::string_view name) {
  return name.size() > 7 && name.ends_with("-psyche");
}

std::optional<std::string> nesting_parent(std::string_view name, NestKind kind) {
  switch (kind) {
    case NestKind::None: return std::nullopt;
    case NestKind::Psyche:
      if (name.size() >= 7 && name.ends_with("-psyche")) return std::string(name.substr(0, name.size() - 7));
      return std::nullopt;
    case NestKind::Worker:
      if (is_worker_name(name)) return std::string(name.substr(0, *worker_suffix_pos(name)));
      return std::nullopt;
  }
  return std::nullopt;
}

Path endpoint_dir_in(const Path& base, std::string_view name, std::optional<std::string_view> parent) {
  NestKind kind = is_worker_name(name) ? NestKind::Worker
                  : is_psyche_name(name) ? NestKind::Psyche
                                         : NestKind::None;
  if (kind == NestKind::None) return base / std::string(name);
  std::string p = parent ? std::string(*parent) : nesting_parent(name, kind).value_or("");
  return base / p / "nested" / std::string(name);
}

Path endpoint_dir(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir_in(vunery_dir(), name, parent);
}
Path info_json_path(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir(name, parent) / "info.json";
}
Path spool_db_path(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir(name, parent) / "spool.db";
}
Path idle_marker_path(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir(name, parent) / ".idle";
}
Path ready_marker_path(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir(name, parent) / "ready";
}
Path ready_marker_in(const Path& dir) { return dir / "ready"; }
Path echo_edge_path(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir(name, parent) / ".echo-edge";
}
Path more_done_path(std::string_view name, std::optional<std::string_view> parent) {
  return endpoint_dir(name, parent) / ".more-done";
}
Path shell_dir(const Path& base, std::string_view owner, std::string_view shell) {
  return base / std::string(owner) / "shells" / std::string(shell);
}

std::string safe_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, unsigned char b) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                b == '-' || b == '_';
    if (keep) {
      out += ch;
    } else {
      escape(out, b);
    }
  }
  std::string upper = out;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
                 upper[3] >= '1' && upper[3] <= '9');
  if (device) {
    std::string fixed;
    escape(fixed, static_cast<unsigned char>(out[0]));
    fixed += out.substr(1);
    return fixed;
  }
  return out;
}

std::string session_key(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/' || c == ':' || c == '\\') c = '_';
  return out;
}

// ---- markers ----

bool is_idle(const Path& dir) { return pfs::exists_no_follow(dir / ".idle"); }

std::string activity_label(const Path& dir) { return is_idle(dir) ? "idle" : "busy"; }

void write_activity(const Path& dir, bool idle, std::uint64_t at_ms) {
  std::string text = std::string(idle ? "idle" : "busy") + " " + std::to_string(at_ms);
  (void)pfs::write_file(dir / ".activity", text);
}

Activity read_activity(const Path& dir) {
  Activity a;
  a.idle = is_idle(dir);
  std::string raw = read_text(dir / ".activity").value_or("");
  std::string_view s = proto::text::trim(raw);
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return a;
  bool label_idle = s.substr(0, sp) == "idle";
  if (label_idle != a.idle) return a;
  a.since = parse_u64_decimal(proto::text::trim(s.substr(sp + 1)));
  return a;
}

void set_boundary_echo(const Path& dir, std::string_view text) {
  struct stat st {};
  if (::stat((dir / ".boundary-echo").c_str(), &st) == 0) return;
  (void)pfs::write_file(dir / ".boundary-echo", text);
}

std::optional<std::string> take_boundary_echo(const Path& dir) {
  const Path p = dir / ".boundary-echo";
  auto text = read_text(p);
  if (!text) return std::nullopt;
  (void)pfs::remove_file(p);
  std::string_view t = proto::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> take_boundary_echo_for(std::string_view name,
                                                  std::optional<std::string_view> parent) {
  return take_boundary_echo(endpoint_dir(name, parent));
}

// ---- listings ----

std::optional<std::vector<std::string>> try_list_endpoint_names(const Path& dir) {
  auto names = list_dir(dir);
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  for (auto& n : *names)
    if (platform::utf8::is_valid_utf8(n) && is_perch_dir(dir / n)) out.push_back(n);
  return out;
}

std::vector<std::string> list_endpoint_names(const Path& dir) {
  return try_list_endpoint_names(dir).value_or(std::vector<std::string>{});
}

std::vector<Path> list_all_perch_dirs(const Path& dir) {
  std::vector<Path> out;
  auto names = list_dir(dir);
  if (!names) return out;
  for (auto& n : *names) {
    const Path top = dir / n;
    if (!pfs::is_real_dir(top)) continue;
    if (regular_file_followed(top / "info.json")) out.push_back(top);
    const Path nested = top / "nested";
    auto kids = list_dir(nested);
    if (!kids) continue;
    for (auto& k : *kids)
      if (is_perch_dir(nested / k)) out.push_back(nested / k);
  }
  return out;
}

std::vector<std::pair<Path, bool>> list_nested_perches(const Path& base, std::string_view parent) {
  std::vector<std::pair<Path, bool>> out;
  const Path nested = base / std::string(parent) / "nested";
  auto kids = list_dir(nested);
  if (!kids) return out;
  for (auto& k : *kids) {
    const Path p = nested / k;
    if (!pfs::is_real_dir(p)) continue;
    if (regular_file_followed(p / "info.json")) {
      out.emplace_back(p, false);
    } else if (regular_file_followed(p / "psyche-custody.json")) {
      out.emplace_back(p, true);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second < b.second;
  });
  return out;
}

// ---- adapter web roots ----

bool is_safe_adapter_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size();) {
    auto c = proto::text::decode_utf8(name, i);
    if (!c.valid) return false;
    char32_t ch = c.ch;
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return false;
    if (proto::text::is_white_space(ch)) return false;
    if (ch == '/' || ch == ':' || ch == '\\') return false;
    i += c.len;
  }
  return true;
}

qel::Result<Path, IoError> adapter_web_root(const Path& home, std::string_view adapter) {
  if (!is_safe_adapter_name(adapter)) return std::unexpected(invalid_input(std::string(kBadAdapterName)));
  return home / "adapters" / std::string(adapter) / "web";
}

qel::Result<Path, IoError> check_not_redirected(const Path& path, const Path& expected) {
  std::error_code ec;
  Path canon = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(fs_error(ec));
  struct stat st {};
  if (::stat(canon.c_str(), &st) != 0) return std::unexpected(platform::from_errno(errno));
  if (S_ISDIR(st.st_mode) && canon == expected) return canon;
  return std::unexpected(invalid_input(
      "adapter web root is redirected outside its core-owned path: " + path.string()));
}

qel::Result<Path, IoError> resolve_adapter_web_root(const Path& home, std::string_view adapter) {
  auto root = adapter_web_root(home, adapter);
  if (!root) return root;
  std::error_code ec;
  Path canon_home = std::filesystem::canonical(home, ec);
  if (ec) return std::unexpected(fs_error(ec));
  auto expected = adapter_web_root(canon_home, adapter);
  if (!expected) return expected;
  return check_not_redirected(*root, *expected);
}

qel::Result<Path, IoError> ensure_adapter_web_root(const Path& adapters_dir, std::string_view adapter) {
  if (!is_safe_adapter_name(adapter)) return std::unexpected(invalid_input(std::string(kBadAdapterName)));
  if (adapters_dir.empty()) return std::unexpected(invalid_input("cannot make an empty path absolute"));
  std::error_code ec;
  Path abs = std::filesystem::absolute(adapters_dir, ec);
  if (ec) return std::unexpected(fs_error(ec));
  // A trailing separator names the same directory.
  while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  if (!abs.has_relative_path()) return std::unexpected(invalid_input("adapters directory needs a parent"));
  const Path parent = abs.parent_path();
  const Path own_name = abs.filename();
  if (auto r = pfs::create_dirs(parent); !r) return std::unexpected(r.error());
  Path canon_parent = std::filesystem::canonical(parent, ec);
  if (ec) return std::unexpected(fs_error(ec));

  Path cur = parent;
  Path canon = canon_parent;
  for (const Path& seg : {own_name, Path(std::string(adapter)), Path("web")}) {
    cur /= seg;
    canon /= seg;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(platform::from_errno(errno));
    if (auto r = check_not_redirected(cur, canon); !r) return std::unexpected(r.error());
  }
  return cur;
}

IoResult<void> remove_session_empowerments(std::string_view session_key) {
  std::error_code ec;
  std::filesystem::remove(empowerments::path_for(session_key), ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  return {};
}

}  // namespace qel::store::perch

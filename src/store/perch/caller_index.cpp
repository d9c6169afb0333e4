#include "store/perch/caller_index.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/open_dir.hpp"
#include "store/util/util.hpp"

namespace qel::store::caller_index {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
using Path = std::filesystem::path;

namespace {

// The file's first line; another one is not this build's index and is built anew.
constexpr std::string_view kMagic = "qel-callers 1";
// Ten thousand perches make about a megabyte.
constexpr std::size_t kLimit = std::size_t{64} << 20;
// A change of the vunery within this long of its stamp may carry the same time stamps
// as the changes before it (file systems stamp with a coarse clock).
constexpr std::chrono::milliseconds kSettled{1000};
// How long a writer waits for another one's edit before it drops the index instead.
constexpr std::chrono::milliseconds kLockBound{2000};

bool safe_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

// Names and session ids as one word: every other byte as %XX.
std::string enc(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (safe_byte(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> dec(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = val(s[i + 1]), lo = val(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string enc_rel(const Rel& rel) { return rel.kid ? enc(rel.top) + "/" + enc(*rel.kid) : enc(rel.top); }

std::optional<Rel> dec_rel(std::string_view s) {
  const auto slash = s.find('/');
  auto top = dec(s.substr(0, slash));
  if (!top) return std::nullopt;
  if (slash == std::string_view::npos) return Rel{std::move(*top), std::nullopt};
  auto kid = dec(s.substr(slash + 1));
  if (!kid) return std::nullopt;
  return Rel{std::move(*top), std::move(*kid)};
}

// The lines a record's keys give its perch.
std::vector<std::string> key_lines(const Rel& rel, const Keys& keys) {
  std::vector<std::string> out;
  const std::string target = enc_rel(rel);
  for (auto pid : keys.pids) out.push_back("p" + std::to_string(pid) + " " + target);
  if (!keys.session.empty()) out.push_back("s" + enc(keys.session) + " " + target);
  return out;
}

// The vunery directory's own stamp: it moves whenever an entry is made, renamed or
// removed there.
struct Stamp {
  struct stat st {};
  std::string text() const {
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec) + " " + std::to_string(st.st_nlink);
  }
  // Changed too recently for a later change to be sure to move it: a change stamps both
  // times with the same coarse clock, so a later one differs from the older of the two
  // once that lies further back than the clock's step.
  bool unsettled() const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto ns = [](const struct timespec& t) {
      return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const auto older = std::min(ns(st.st_mtim), ns(st.st_ctim));
    return ns(now) - older < static_cast<__int128>(std::chrono::nanoseconds(kSettled).count());
  }
};

std::optional<Stamp> stamp_of(const Path& vunery) {
  Stamp s;
  if (::stat(vunery.c_str(), &s.st) != 0 || !S_ISDIR(s.st.st_mode)) return std::nullopt;
  return s;
}

// The vunery's directories, as OpenDir::subdirs lists them, with their inode numbers.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> list_tops(const Path& vunery) {
  DIR* d = ::opendir(vunery.c_str());
  if (!d) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) out.emplace_back(std::string(n), static_cast<std::uint64_t>(e->d_ino));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string dir_line(const std::string& name, std::uint64_t ino) { return "d" + std::to_string(ino) + " " + enc(name); }

// The index as stored: four header lines, then one line per entry, the directory lines
// first and in listing order.
struct IndexFile {
  std::uint64_t gen = 0;
  std::string state;  // "trusted", "building" or "stale"
  std::string stamp = "-";
  std::vector<std::string> dirs;
  std::vector<std::string> keys;

  std::string render() const {
    std::string out;
    out.reserve(64 + (dirs.size() + keys.size()) * 32);
    out.append(kMagic).append("\ngen ").append(std::to_string(gen)).append("\nstate ").append(state);
    out.append("\nstamp ").append(stamp).append("\n");
    for (const auto& l : dirs) out.append(l).append("\n");
    for (const auto& l : keys) out.append(l).append("\n");
    return out;
  }
};

struct Header {
  std::uint64_t gen = 0;
  std::string_view state, stamp;
  std::size_t body = 0;  // where the entries begin
};

std::optional<Header> parse_header(std::string_view text) {
  Header h;
  std::size_t at = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    auto l = text.substr(at, end - at);
    at = end + 1;
    return l;
  };
  auto magic = line();
  auto gen = line();
  auto state = line();
  auto stamp = line();
  if (!magic || *magic != kMagic || !gen || !gen->starts_with("gen ") || !state || !state->starts_with("state ") ||
      !stamp || !stamp->starts_with("stamp "))
    return std::nullopt;
  auto g = parse_u64_decimal(gen->substr(4));
  if (!g) return std::nullopt;
  h.gen = *g;
  h.state = state->substr(6);
  h.stamp = stamp->substr(6);
  h.body = at;
  return h;
}

std::optional<IndexFile> parse_file(std::string_view text) {
  auto h = parse_header(text);
  if (!h) return std::nullopt;
  IndexFile f;
  f.gen = h->gen;
  f.state = std::string(h->state);
  f.stamp = std::string(h->stamp);
  for (std::size_t at = h->body; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;  // torn
    auto l = text.substr(at, end - at);
    at = end + 1;
    if (l.empty()) continue;
    (l.front() == 'd' ? f.dirs : f.keys).emplace_back(l);
  }
  return f;
}

// None when there is no index, or none this build reads.
std::optional<IndexFile> load(const Path& home) {
  auto text = store::read_state(index_path(home), kLimit);
  if (!text) return std::nullopt;
  return parse_file(*text);
}

bool index_exists(const Path& home) {
  struct stat st {};
  return ::lstat(index_path(home).c_str(), &st) == 0;
}

Path lock_path(const Path& home) { return home / ".callers.lock"; }
Path build_lock_path(const Path& home) { return home / ".callers.build"; }

// The edit lock, waited for at most kLockBound.
std::optional<platform::FileLock> hold(const Path& home) {
  const auto until = std::chrono::steady_clock::now() + kLockBound;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto l = platform::FileLock::try_acquire(lock_path(home), platform::FileLock::Mode::Exclusive);
    if (l) return std::move(*l);
    if (l.error().kind != platform::IoKind::WouldBlock || std::chrono::steady_clock::now() >= until)
      return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// A record read as the caller scan reads it: the quick read, parsed when it is text;
// otherwise the full read. `sure` falls when a record could not be read at all (not a
// malformed one: its bytes do not change by themselves).
std::optional<InfoJson> read_record(const pfs::OpenDir& dir, const std::string& name, bool& sure) {
  auto text = dir.read_state_file_if(name + "/info.json", [](std::string_view) { return true; });
  if (!text) {
    if (text.error().kind == platform::IoKind::NotFound) return std::nullopt;
    auto rec = info_json::read(dir.path() / name);
    if (!rec && !pfs::is_too_large(text.error())) sure = false;
    return rec;
  }
  if (!*text) return std::nullopt;
  if (pfs::is_utf8(**text))
    if (auto rec = info_json::parse(**text)) return std::move(*rec);
  return info_json::read(dir.path() / name);
}

// The keys of the record now in `dir`: none at all when there is none, unknown when it
// cannot be read or parsed.
std::optional<Keys> current_keys(const Path& dir, bool top_level) {
  auto text = store::read_state(dir / "info.json");
  if (!text) {
    if (text.error().kind == platform::IoKind::NotFound) return Keys{};
    return std::nullopt;
  }
  if (!pfs::is_utf8(*text)) return std::nullopt;
  auto rec = info_json::parse(*text);
  if (!rec) return std::nullopt;
  return keys_of(*rec, top_level);
}

enum class Edit : std::uint8_t { Add, Exact };

// Brings the lines of `rel` to `keys` (Add keeps the others it has). An index that is
// not trusted only counts the change, so that a build running meanwhile is not taken.
void edit(const Path& home, const Rel& rel, const Keys& keys, Edit how) {
  auto lock = hold(home);
  if (!lock) {
    // Another writer holds it past the bound: without this change the index would miss
    // a record, so it goes, and the next reader scans.
    (void)pfs::remove_file(index_path(home));
    return;
  }
  auto cur = load(home);
  if (!cur) {
    if (index_exists(home)) (void)pfs::remove_file(index_path(home));
    return;
  }
  ++cur->gen;
  if (cur->state != "trusted") {
    (void)save_state(index_path(home), cur->render(), false, kLimit);
    return;
  }
  const std::string target = enc_rel(rel);
  auto is_mine = [&](const std::string& l) {
    const auto sp = l.find(' ');
    return (l.front() == 'p' || l.front() == 's') && sp != std::string::npos &&
           std::string_view(l).substr(sp + 1) == target;
  };
  bool changed = false;
  if (how == Edit::Exact) {
    const auto before = cur->keys.size();
    std::erase_if(cur->keys, is_mine);
    changed = cur->keys.size() != before;
  }
  for (auto& l : key_lines(rel, keys)) {
    if (std::find(cur->keys.begin(), cur->keys.end(), l) != cur->keys.end()) continue;
    cur->keys.push_back(std::move(l));
    changed = true;
  }
  if (!changed) return;
  // Durable: a record's replacement is, and after a crash the index must not be older
  // than the records it names.
  if (!save_state(index_path(home), cur->render(), true, kLimit)) (void)pfs::remove_file(index_path(home));
}

}  // namespace

Keys keys_of(const InfoJson& rec, bool top_level) {
  Keys k;
  if (top_level) {
    if (const std::uint32_t* pid = rec.pid.number(); pid && *pid) k.pids.push_back(*pid);
    if (rec.parent_pid && *rec.parent_pid) k.pids.push_back(*rec.parent_pid);
    std::sort(k.pids.begin(), k.pids.end());
    k.pids.erase(std::unique(k.pids.begin(), k.pids.end()), k.pids.end());
  }
  k.session = rec.session_id;
  return k;
}

std::optional<Place> place_of(const Path& dir) {
  Path p = dir.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  const Path up = p.parent_path();
  if (p.filename().empty() || p.filename() == "." || p.filename() == "..") return std::nullopt;
  if (up.filename() == "vunery") return Place{up.parent_path(), Rel{p.filename().string(), std::nullopt}};
  if (up.filename() == "nested") {
    const Path top = up.parent_path();
    if (top.parent_path().filename() == "vunery" && !top.filename().empty() && top.filename() != "..")
      return Place{top.parent_path().parent_path(), Rel{top.filename().string(), p.filename().string()}};
  }
  return std::nullopt;
}

Path index_path(const Path& home) { return home / "callers.idx"; }

std::optional<Snapshot> Snapshot::open(const Path& home) {
  auto text = store::read_state(index_path(home), kLimit);
  if (!text) return std::nullopt;
  auto h = parse_header(*text);
  if (!h || h->state != "trusted") return std::nullopt;
  const Path vunery = home / "vunery";
  auto now = stamp_of(vunery);
  if (!now) return std::nullopt;
  if (now->text() != h->stamp) {
    // Something was made or removed beside the perches (a store's journal, say): the
    // index still holds when the perches are the same directories.
    auto tops = list_tops(vunery);
    if (!tops) return std::nullopt;
    std::string_view body = std::string_view(*text).substr(h->body);
    std::size_t at = 0;
    for (const auto& [name, ino] : *tops) {
      const auto end = body.find('\n', at);
      if (end == std::string_view::npos || body.substr(at, end - at) != dir_line(name, ino)) return std::nullopt;
      at = end + 1;
    }
    if (at < body.size() && body[at] == 'd') return std::nullopt;
  }
  return Snapshot(std::move(*text));
}

std::vector<std::string> Snapshot::targets(std::string_view key) const {
  std::vector<std::string> out;
  const std::string needle = "\n" + std::string(key) + " ";
  for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) {
    const auto from = at + needle.size();
    const auto end = text_.find('\n', from);
    if (end == std::string::npos) break;
    out.push_back(text_.substr(from, end - from));
  }
  return out;
}

std::vector<std::string> Snapshot::by_pid(std::uint32_t pid) const {
  std::vector<std::string> out;
  for (const auto& t : targets("p" + std::to_string(pid)))
    if (auto rel = dec_rel(t); rel && !rel->kid) out.push_back(std::move(rel->top));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Rel> Snapshot::by_session(std::string_view session) const {
  std::vector<Rel> out;
  if (session.empty()) return out;
  for (const auto& t : targets("s" + enc(session)))
    if (auto rel = dec_rel(t)) out.push_back(std::move(*rel));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void mark_stale(const Path& home) {
  auto lock = hold(home);
  if (!lock) {
    (void)pfs::remove_file(index_path(home));
    return;
  }
  auto cur = load(home);
  if (!cur || cur->state != "trusted") return;
  ++cur->gen;
  cur->state = "stale";
  if (!save_state(index_path(home), cur->render(), false, kLimit)) (void)pfs::remove_file(index_path(home));
}

bool rebuild(const Path& home) {
  const Path vunery = home / "vunery";
  auto stamp = stamp_of(vunery);
  if (!stamp || stamp->unsettled()) return false;
  if (Snapshot::open(home)) return true;
  auto building = platform::FileLock::try_acquire(build_lock_path(home), platform::FileLock::Mode::Exclusive);
  if (!building) return false;
  std::uint64_t gen = 0;
  {
    auto lock = hold(home);
    if (!lock) return false;
    IndexFile placeholder;
    if (auto cur = load(home)) placeholder.gen = cur->gen;
    placeholder.gen += 1;
    placeholder.state = "building";
    gen = placeholder.gen;
    if (!save_state(index_path(home), placeholder.render(), false, kLimit)) return false;
  }
  // The stamp was taken before the listing: a perch made in between is listed here and
  // only moves the stamp, which the listing check then accepts.
  auto tops = list_tops(vunery);
  auto dir = pfs::OpenDir::open(vunery);
  if (!tops || !dir) return false;
  IndexFile built;
  built.state = "trusted";
  built.stamp = stamp->text();
  bool sure = true;
  for (const auto& [name, ino] : *tops) {
    built.dirs.push_back(dir_line(name, ino));
    const Rel top{name, std::nullopt};
    if (auto rec = read_record(*dir, name, sure))
      for (auto& l : key_lines(top, keys_of(*rec, true))) built.keys.push_back(std::move(l));
    auto nested = dir->sub(name + "/nested");
    if (!nested) continue;
    for (const auto& kid : nested->subdirs())
      if (auto rec = read_record(*nested, kid, sure))
        for (auto& l : key_lines(Rel{name, kid}, keys_of(*rec, false))) built.keys.push_back(std::move(l));
  }
  if (!sure) return false;
  auto lock = hold(home);
  if (!lock) return false;
  auto cur = load(home);
  // A record's writer counted a change since the placeholder: what was read may be older.
  if (!cur || cur->gen != gen || cur->state != "building") return false;
  built.gen = gen + 1;
  return save_state(index_path(home), built.render(), false, kLimit).has_value();
}

RecordChange::RecordChange(const Path& dir, const InfoJson& next) : place_(place_of(dir)) {
  if (!place_) return;
  const bool top_level = !place_->rel.kid;
  next_ = keys_of(next, top_level);
  active_ = true;
  // No index yet: nothing to bring in step, unless a build begins before the record is
  // replaced, which finish sees.
  if (!index_exists(place_->home)) return;
  before_ = current_keys(dir, top_level);
  if (before_ == next_) {
    active_ = false;
    return;
  }
  edit(place_->home, place_->rel, next_, Edit::Add);
}

void RecordChange::finish(bool written) {
  if (!active_ || !index_exists(place_->home)) return;
  if (written) edit(place_->home, place_->rel, next_, Edit::Exact);
  else if (before_) edit(place_->home, place_->rel, *before_, Edit::Exact);
  active_ = false;
}

}  // namespace qel::store::caller_index

#include "daemon/node/store_hold.hpp"

#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "store/db/msgid.hpp"
#include "store/db/sqlite_conn.hpp"
#include "store/perch/perch.hpp"

namespace qel::daemon::store_hold {

namespace fs = std::filesystem;

namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct Held {
  store::Connection conn;
  FileId id;
};

// An existing store only: the holder never creates a database (nor, by a create flag,
// brings back one whose endpoint is being removed). Its close neither copies the log
// back nor deletes it: a store that went away and came back under the same name must
// not lose the new log to the old connection.
std::optional<Held> hold(const fs::path& file) {
  auto id = file_id(file);
  if (!id) return std::nullopt;
  try {
    store::Connection conn(file.string(), store::kOpenFlags & ~SQLITE_OPEN_CREATE);
    (void)sqlite3_db_config(conn.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)sqlite3_busy_timeout(conn.getHandle(), 200);
    // A first read maps the log's shared index, which is what keeps it alive. The
    // header's schema cookie is such a read without parsing the schema, which a
    // connection that never prepares a statement on the store would keep for nothing.
    if (!store::exec(conn, "PRAGMA schema_version")) return std::nullopt;
    // A store still being made may not have its log yet: a connection that read it
    // before then keeps none alive. It is held once its log is there (making the log
    // is a change the holder sees).
    if (conn.execAndGet("PRAGMA journal_mode").getString() != "wal") return std::nullopt;
    if (file_id(file) != id) return std::nullopt;
    // Nothing reads through a held connection again: its page cache (some 90 KB)
    // goes back now.
    (void)sqlite3_db_release_memory(conn.getHandle());
    return Held{std::move(conn), *id};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What the holder looked at: the stores worth holding now and the perches they sit in.
struct Look {
  std::vector<fs::path> stores;
  std::vector<fs::path> perches;
};

Look look_now() {
  Look out;
  auto home = store::perch::home_dir();
  auto vunery = store::perch::vunery_dir();
  for (const auto& f : {store::msgid::index_path(home), vunery / ".registry"})
    if (file_id(f)) out.stores.push_back(f);
  // Each held store keeps three descriptors and a mapping: the spools written last are
  // the ones held, a bounded number of them.
  std::vector<std::pair<fs::file_time_type, fs::path>> spools;
  std::error_code ec;
  fs::directory_iterator it(vunery, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
    out.perches.push_back(it->path());
    auto spool = it->path() / "spool.db";
    if (!file_id(spool)) continue;
    auto at = fs::last_write_time(spool, tec);
    if (tec) continue;
    // A held spool's writes land in its log until they are copied back.
    auto wal = fs::last_write_time(it->path() / "spool.db-wal", tec);
    if (!tec && wal > at) at = wal;
    spools.emplace_back(at, spool);
  }
  std::sort(spools.begin(), spools.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (spools.size() > kMaxHeldSpools) spools.resize(kMaxHeldSpools);
  for (auto& [at, spool] : spools) out.stores.push_back(std::move(spool));
  return out;
}

// The directories whose entries name the held stores (the home, its messages, the
// vunery and each perch), watched for entries made, moved or removed: the holder looks
// again when one of them changes rather than on a timer. A write into a held store
// touches none of them; a spool that is not held makes and removes its journal files
// at each write, which is when it may become one of those written last.
class StoreWatch {
 public:
  explicit StoreWatch(std::stop_token stop)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    lost_ = fd_ < 0 || stop_fd_ < 0;
    if (stop_fd_ >= 0)
      on_stop_.emplace(stop, [fd = stop_fd_] {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
  }
  ~StoreWatch() {
    on_stop_.reset();
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // False once a directory could not be watched (no watches left, say): the holder
  // then looks every period, as it would without this.
  bool watching() const { return !lost_; }
  // Watches `dir` when it is there, for entries whose names begin with one of
  // `prefixes` (every entry when there is none). True when a watch was added now.
  bool watch(const fs::path& dir, std::vector<std::string> prefixes = {}) {
    if (lost_ || by_path_.contains(dir)) return false;
    const int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) {
      // Not there (yet): the watch on its parent tells when it comes.
      if (errno != ENOENT && errno != ENOTDIR) lost_ = true;
      return false;
    }
    if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_path_.erase(old->second.dir);
    by_wd_[wd] = Watched{dir, std::move(prefixes)};
    by_path_[dir] = wd;
    return true;
  }
  // Until one of the watched directories has news for the holder or a stop; false on a
  // stop or when the watch fails.
  bool wait() {
    char buf[8192] __attribute__((aligned(alignof(struct inotify_event))));
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        lost_ = true;
        return false;
      }
      if (p[1].revents) return false;
      bool news = false;
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) {
            lost_ = true;
            return false;
          }
          break;
        }
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
          news = news || take(*e);
        }
      }
      if (news) return true;
    }
  }

 private:
  struct Watched {
    fs::path dir;
    std::vector<std::string> prefixes;
  };
  bool take(const struct inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) return true;
    auto it = by_wd_.find(e.wd);
    if (it == by_wd_.end()) return false;
    if (e.mask & IN_IGNORED) {
      by_path_.erase(it->second.dir);
      by_wd_.erase(it);
      return true;
    }
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return true;
    const auto& prefixes = it->second.prefixes;
    const std::string_view name = e.len ? std::string_view(e.name) : std::string_view();
    return prefixes.empty() ||
           std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); });
  }
  int fd_ = -1;
  int stop_fd_ = -1;
  bool lost_ = false;
  std::map<int, Watched> by_wd_;
  std::map<fs::path, int> by_path_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

void hold_loop(std::stop_token stop, std::chrono::milliseconds period) {
  std::map<fs::path, Held> held;
  std::mutex mu;
  std::condition_variable_any wake;
  auto pause_until = [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, until, [] { return false; });
  };
  StoreWatch watch(stop);
  const auto home = store::perch::home_dir();
  const auto vunery = store::perch::vunery_dir();
  while (!stop.stop_requested()) {
    const auto looked = std::chrono::steady_clock::now();
    // The directories are watched before they are looked at, so that nothing made after
    // the look goes unseen; a perch found by the look is watched after it, and looked at
    // once more.
    const auto index = store::msgid::index_path(home);
    watch.watch(home, {index.parent_path().filename().string(), vunery.filename().string()});
    watch.watch(index.parent_path(), {index.filename().string()});
    watch.watch(vunery);
    auto now = look_now();
    for (auto it = held.begin(); it != held.end();) {
      bool wanted = std::find(now.stores.begin(), now.stores.end(), it->first) != now.stores.end();
      if (!wanted || file_id(it->first) != it->second.id)
        it = held.erase(it);
      else
        ++it;
    }
    for (const auto& f : now.stores)
      if (!held.contains(f))
        if (auto h = hold(f)) held.emplace(f, std::move(*h));
    bool added = false;
    for (const auto& p : now.perches) added = watch.watch(p, {"spool.db"}) || added;
    if (!watch.watching()) {
      pause_until(looked + period);
      continue;
    }
    if (added) continue;
    if (!watch.wait()) continue;
    // A busy node is looked at once a period at most.
    pause_until(looked + period);
  }
}

}  // namespace

std::vector<fs::path> stores_to_hold() { return look_now().stores; }

qel::Result<void, platform::IoError> start(platform::threads::Crew& owner, std::stop_token stop,
                                           std::chrono::milliseconds period) {
  return owner.start("", [stop, period](std::stop_token ended) {
    std::stop_source either;
    std::stop_callback by_caller(stop, [&either] { either.request_stop(); });
    std::stop_callback by_owner(ended, [&either] { either.request_stop(); });
    hold_loop(either.get_token(), period);
  });
}

}  // namespace qel::daemon::store_hold

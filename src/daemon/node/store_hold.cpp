#include "daemon/node/store_hold.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "store/db/msgid.hpp"
#include "store/db/sqlite_conn.hpp"
#include "store/home/perch.hpp"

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
    if (file_id(file) != id) return std::nullopt;
    // Nothing reads through a held connection again: its page cache (some 90 KB)
    // goes back now.
    (void)sqlite3_db_release_memory(conn.getHandle());
    return Held{std::move(conn), *id};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void hold_loop(std::stop_token stop, std::chrono::milliseconds period) {
  std::map<fs::path, Held> held;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    auto want = stores_to_hold();
    for (auto it = held.begin(); it != held.end();) {
      bool wanted = std::find(want.begin(), want.end(), it->first) != want.end();
      if (!wanted || file_id(it->first) != it->second.id)
        it = held.erase(it);
      else
        ++it;
    }
    for (const auto& f : want)
      if (!held.contains(f))
        if (auto h = hold(f)) held.emplace(f, std::move(*h));
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace

std::vector<fs::path> stores_to_hold() {
  std::vector<fs::path> out;
  auto home = store::perch::home_dir();
  auto vunery = store::perch::vunery_dir();
  for (const auto& f : {store::msgid::index_path(home), vunery / ".registry"})
    if (file_id(f)) out.push_back(f);
  // Each held store keeps three descriptors and a mapping: the spools written last are
  // the ones held, a bounded number of them.
  std::vector<std::pair<fs::file_time_type, fs::path>> spools;
  std::error_code ec;
  fs::directory_iterator it(vunery, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() != fs::file_type::directory) continue;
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
  for (auto& [at, spool] : spools) out.push_back(std::move(spool));
  return out;
}

void start(std::stop_token stop, std::chrono::milliseconds period) {
  std::thread([stop, period] { hold_loop(stop, period); }).detach();
}

}  // namespace qel::daemon::store_hold

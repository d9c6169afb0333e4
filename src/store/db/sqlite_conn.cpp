#include "store/db/sqlite_conn.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "platform/decimal.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "store/db/probe.hpp"
#include "store/util/store_lock.hpp"

namespace qel::store {

namespace {

// The store whose lock a statement on this thread last waited for in vain, and how long:
// the error made next of that statement's failure names it and what to do. Any error
// made takes the record, so that it never reaches a later, unrelated one.
struct GaveUp {
  std::string file;
  std::uint64_t waited_ms = 0;
  std::optional<std::uint32_t> stopped_holder;  // the write lock's holder, stopped when given up on
};
thread_local GaveUp t_gave_up;

// A wait as shown: in ms below 10 s, in whole seconds from there on.
std::uint64_t rounded_wait(std::uint64_t ms) { return ms < 10000 ? ms : (ms + 500) / 1000 * 1000; }

std::string wait_text(std::uint64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A stopped holder keeps the lock until it runs again, whatever the waiter does: the
// text names it, and the way to let it go on.
std::string held_by_stopped(std::string_view waited, std::uint32_t pid) {
  const std::string p = std::to_string(pid);
  return " — still locked after " + std::string(waited) + ": process " + p +
         " holds it and is stopped. Let it go on (`kill -CONT " + p + "`) or end it, and try again";
}

}  // namespace

bool DbError::busy() const {
  return kind == Kind::Sqlite && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

DbError sqlite_error(int code, int extended, std::string message) {
  DbError e{DbError::Kind::Sqlite, code, extended, std::move(message)};
  GaveUp gave_up = std::exchange(t_gave_up, {});
  if (e.busy() && !gave_up.file.empty()) {
    const std::string waited = "a wait of " + wait_text(gave_up.waited_ms);
    e.message = gave_up.file + ": " + e.message +
                (gave_up.stopped_holder ? held_by_stopped(waited, *gave_up.stopped_holder) : held_elsewhere(waited));
  }
  return e;
}

DbError sqlite_error(const std::exception& e) {
  if (auto* s = dynamic_cast<const SQLite::Exception*>(&e)) {
    return sqlite_error(s->getErrorCode(), s->getExtendedErrorCode(), s->what());
  }
  return sqlite_error(SQLITE_ERROR, SQLITE_ERROR, e.what());
}

DbError io_error(const platform::IoError& e) {
  return DbError{DbError::Kind::Io, e.os_code, 0, e.text, e.kind};
}

DbError other_error(std::string message) { return DbError{DbError::Kind::Other, 0, 0, std::move(message)}; }

std::uint64_t parse_busy_budget(std::optional<std::string_view> text) {
  return platform::settings::decimal_of(platform::settings::of(platform::settings::Key::RegistryBusyTimeoutMs), text);
}

// Only "+" and ASCII digits are accepted, so text that is not valid UTF-8 falls to the
// default on its own.
std::uint64_t busy_budget_ms() {
  return platform::settings::decimal(platform::settings::Key::RegistryBusyTimeoutMs);
}

qel::Result<void, DbError> make_dirs(const std::filesystem::path& dir) {
  if (auto r = platform::fs::create_dirs(dir); !r) return std::unexpected(io_error(r.error()));
  return {};
}

namespace {

// SQLite syncs the directory of a write-ahead log at the first sync of every handle
// opened with the create flag, so each process that writes a store paid one directory
// sync per store on top of the log's own. A log that already holds data was written
// by a writer that opened it empty, with the create flag, and made its entry durable
// then; such a log is opened without the flag. An empty or missing one keeps the
// flag, and a log that went between the look and the open is made as before.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

int open_keeping_wal_entry(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name) {
    struct stat st {};
    if (::stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (g_base->xOpen(g_base, name, file, flags & ~SQLITE_OPEN_CREATE, out) == SQLITE_OK) return SQLITE_OK;
    }
  }
  return g_base->xOpen(g_base, name, file, flags, out);
}

// A write-ahead log grows ahead of its frames, a step of zeros at a time. A commit that
// made the file longer left the sync of its frames two more writes to wait for, the
// file's size and its new blocks; within a step a commit's sync writes its frames
// alone. The log's format allows the tail: its readers go by the index, and a recovery
// stops at the first frame that does not check out, as it does at the frames of an
// earlier round that a reset log leaves behind. SQLite writes a log's frames in order,
// under its write lock.
constexpr sqlite3_int64 kLogStep = 128 * 1024;

struct LogFile {
  sqlite3_file outer;        // its methods are kLogMethods
  sqlite3_int64 known_size;  // what this handle last saw or made of the file's size; -1 unknown
};
constexpr std::size_t kLogHead = (sizeof(LogFile) + 7) & ~std::size_t{7};

LogFile* log_of(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
sqlite3_file* base_of(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kLogHead); }

// After a write that ended at `end`: when that is the file's end, zeros up to the next
// step past it. Best effort: a failure leaves the next frames' writes to grow the file
// as they would have.
void grow_log(sqlite3_file* f, sqlite3_int64 end) {
  LogFile* log = log_of(f);
  sqlite3_file* base = base_of(f);
  sqlite3_int64 size = 0;
  if (base->pMethods->xFileSize(base, &size) != SQLITE_OK) return;
  log->known_size = size;
  if (end < size) return;
  static const char zeros[16384] = {};
  const sqlite3_int64 target = (end / kLogStep + 1) * kLogStep;
  for (sqlite3_int64 at = end; at < target;) {
    const int n = static_cast<int>(std::min<sqlite3_int64>(sizeof zeros, target - at));
    if (base->pMethods->xWrite(base, zeros, n, at) != SQLITE_OK) return;
    at += n;
    log->known_size = at;
  }
}

int log_close(sqlite3_file* f) {
  sqlite3_file* base = base_of(f);
  return base->pMethods ? base->pMethods->xClose(base) : SQLITE_OK;
}
int log_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return base_of(f)->pMethods->xRead(base_of(f), buf, n, at);
}
int log_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* base = base_of(f);
  int rc = base->pMethods->xWrite(base, buf, n, at);
  if (rc == SQLITE_OK && at + n >= log_of(f)->known_size) grow_log(f, at + n);
  return rc;
}
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  log_of(f)->known_size = -1;
  return base_of(f)->pMethods->xTruncate(base_of(f), size);
}
int log_sync(sqlite3_file* f, int flags) { return base_of(f)->pMethods->xSync(base_of(f), flags); }
int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return base_of(f)->pMethods->xFileSize(base_of(f), size);
}
int log_lock(sqlite3_file* f, int level) { return base_of(f)->pMethods->xLock(base_of(f), level); }
int log_unlock(sqlite3_file* f, int level) { return base_of(f)->pMethods->xUnlock(base_of(f), level); }
int log_check_reserved(sqlite3_file* f, int* out) {
  return base_of(f)->pMethods->xCheckReservedLock(base_of(f), out);
}
int log_file_control(sqlite3_file* f, int op, void* arg) {
  return base_of(f)->pMethods->xFileControl(base_of(f), op, arg);
}
int log_sector_size(sqlite3_file* f) { return base_of(f)->pMethods->xSectorSize(base_of(f)); }
int log_device(sqlite3_file* f) { return base_of(f)->pMethods->xDeviceCharacteristics(base_of(f)); }

// Version 1: a log is never mapped and has no shared memory of its own.
const sqlite3_io_methods kLogMethods = {1,          log_close,         log_read,           log_write,
                                        log_truncate, log_sync,        log_file_size,      log_lock,
                                        log_unlock, log_check_reserved, log_file_control, log_sector_size,
                                        log_device, nullptr,           nullptr,            nullptr,
                                        nullptr,    nullptr,           nullptr};

int open_file_of_store(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  if (!(flags & SQLITE_OPEN_WAL)) return open_keeping_wal_entry(vfs, name, file, flags, out);
  file->pMethods = nullptr;
  sqlite3_file* base = base_of(file);
  base->pMethods = nullptr;
  const int rc = open_keeping_wal_entry(vfs, name, base, flags, out);
  if (rc != SQLITE_OK) {
    if (base->pMethods) base->pMethods->xClose(base);
    return rc;
  }
  log_of(file)->known_size = -1;
  file->pMethods = &kLogMethods;
  return SQLITE_OK;
}

// A path that names its file plainly: absolute, with no empty, "." or ".." component.
bool plain_absolute(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return false;
  std::size_t at = 1;
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// SQLite resolves every component of a database's path at each open, one lstat a
// component, to follow symbolic links. The result names the database and the log and
// index files beside it; a link among the directories leaves those in the same
// directory either way, and locks go by the file's inode. So a plain absolute path
// whose last component is no link is its own full name; anything else is resolved by
// SQLite as before.
int full_pathname_plain(sqlite3_vfs*, const char* path, int n_out, char* out) {
  const std::string_view p(path);
  if (plain_absolute(p) && p.size() < static_cast<std::size_t>(n_out)) {
    struct stat st {};
    if (::lstat(path, &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT) {
      std::memcpy(out, path, p.size() + 1);
      return SQLITE_OK;
    }
  }
  return g_base->xFullPathname(g_base, path, n_out, out);
}

// As root, SQLite gives each log and index file it opens the database's owner, with a
// chown even when that owner is already the file's. The chown marks the inode changed,
// so the log's next fdatasync writes the inode as well: a second synchronous write on
// every commit. Here the chown is left out when it would change nothing.
int chown_if_other(int fd, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (uid == static_cast<uid_t>(-1) || st.st_uid == uid) &&
      (gid == static_cast<gid_t>(-1) || st.st_gid == gid))
    return 0;
  return ::fchown(fd, uid, gid);
}

const char* store_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No bulk page-cache block per connection: SQLite would set up 20 cache lines at
    // the first read, each a fresh page of memory to fault in, where a short-lived
    // command's operation touches a few. Lines then come one at a time as needed. Too
    // late once SQLite has started, which leaves its default in place.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // Nothing here reads SQLite's memory counters, and keeping them takes a global
    // mutex and a count at every allocation and free: a tenth of a send's instructions.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base) return;
    if (g_base->iVersion >= 3 && g_base->xSetSystemCall)
      (void)g_base->xSetSystemCall(g_base, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(&chown_if_other));
    g_vfs = *g_base;
    g_vfs.zName = "qel-store";
    g_vfs.pNext = nullptr;
    g_vfs.szOsFile = static_cast<int>(kLogHead) + g_base->szOsFile;
    g_vfs.xOpen = open_file_of_store;
    g_vfs.xFullPathname = full_pathname_plain;
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
  });
  return g_base ? g_vfs.zName : nullptr;
}

}  // namespace

qel::Result<Connection, DbError> open_file(const std::filesystem::path& file) {
  try {
    return Connection(file.string().c_str(), kOpenFlags, 0, store_vfs());
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_error(e));
  }
}

qel::Result<Connection, DbError> open_connection(const std::filesystem::path& file) {
  auto conn = open_file(file);
  if (!conn) return conn;
  if (auto t = registry::tune_connection(*conn); !t) return std::unexpected(t.error());
  return conn;
}

qel::Result<void, DbError> exec(Connection& conn, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn.getHandle(), sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return std::unexpected(sqlite_error(rc & 0xff, sqlite3_extended_errcode(conn.getHandle()), std::move(msg)));
}

namespace {

// Whether the schema holds the table (no column) or the column. A look that cannot be
// made (the file is no database, the schema cannot be read) says no, and the statement
// it would have spared runs and reports what is wrong as before.
bool schema_has(Connection& conn, const std::string& table, const char* column) {
  return sqlite3_table_column_metadata(conn.getHandle(), "main", table.c_str(), column, nullptr, nullptr, nullptr,
                                       nullptr, nullptr) == SQLITE_OK;
}

// The column's name at the start of its definition, quoted or bare.
std::string column_name(std::string_view def) {
  if (!def.empty() && def.front() == '"') {
    auto end = def.find('"', 1);
    return std::string(def.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(def.substr(0, def.find(' ')));
}

// A schema step that changes anything does it all in one transaction, begun at its
// first change and ended by open_store: a store made here costs one synced commit, not
// one for each table and column, each of them a wait for everyone else opening it.
qel::Result<void, DbError> begin_change(Connection& conn) {
  if (sqlite3_get_autocommit(conn.getHandle()) == 0) return {};
  return exec(conn, "BEGIN IMMEDIATE");
}

}  // namespace

// Every open runs the schema step; on a current database each statement was parsed in
// full only to find its table or column there already, most of the cost of an open.
qel::Result<void, DbError> create_table(Connection& conn, const char* table, const char* create) {
  if (schema_has(conn, table, nullptr)) return {};
  if (auto b = begin_change(conn); !b) return b;
  return exec(conn, create);
}

qel::Result<void, DbError> define_trigger(Connection& conn, const char* name, const char* create) {
  auto held = guarded([&]() -> qel::Result<bool, DbError> {
    SQLite::Statement q(conn, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    q.bind(1, name);
    return q.executeStep() && q.getColumn(0).getString() == create;
  });
  if (!held) return std::unexpected(held.error());
  if (*held) return {};
  if (auto b = begin_change(conn); !b) return b;
  const std::string drop = std::string("DROP TRIGGER IF EXISTS ") + name;
  if (auto d = exec(conn, drop.c_str()); !d) return d;
  return exec(conn, create);
}

void add_columns(Connection& conn, std::string_view table, std::span<const std::string_view> defs) {
  const std::string name(table);
  for (std::string_view def : defs) {
    if (schema_has(conn, name, column_name(def).c_str())) continue;
    (void)begin_change(conn);
    std::string sql = "ALTER TABLE ";
    sql += table;
    sql += " ADD COLUMN ";
    sql += def;
    (void)exec(conn, sql.c_str());
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps a step toward `limit` and says whether to try again: every quarter of a
// millisecond at first, then every millisecond.
int retry_until(Clock::time_point limit, int count) {
  auto now = Clock::now();
  if (now >= limit) return 0;
  Clock::duration step = count < 40 ? std::chrono::microseconds(250) : std::chrono::milliseconds(1);
  std::this_thread::sleep_for(std::min(step, limit - now));
  return 1;
}

// SQLite's own busy handler sleeps 1, 2, 5, 10, ... up to 100 ms between tries, so a
// statement that meets a writer's lock often sleeps long past the moment it is free:
// with a few senders writing the same store, most of a send was spent asleep. This
// one tries again often, until the same budget has passed since the statement first
// met the lock.
thread_local Clock::time_point t_since;  // a connection is used by one thread at a time
thread_local int t_budget_ms = 0;

int clamp_budget(std::uint64_t budget) {
  // SQLite takes an int; a larger budget waits as long as SQLite allows.
  return budget > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(budget);
}

thread_local bool t_holder_stopped = false;
thread_local std::uint32_t t_stopped_pid = 0;  // the holder last found stopped
// A stopped holder that went on and has not run since, as it was when it went on.
thread_local std::uint32_t t_went_on = 0;
thread_local platform::proc::RunMark t_went_on_mark;
thread_local Clock::time_point t_first;      // when the statement first met the lock
thread_local Clock::time_point t_next_look;  // past the bound: when to read the lock table again
// However long a stopped holder stays stopped, or a lock keeps changing hands during an
// open, no wait lasts longer than this in all.
constexpr auto kLongestWait = std::chrono::seconds(60);
std::atomic<std::uint64_t> g_stopped_holder_waits{0};
// The nearest WaitBound of this thread; max while there is none.
thread_local Clock::time_point t_bound = Clock::time_point::max();

// The write-ahead log's write lock: the first lock byte of its index file.
constexpr std::uint64_t kWalWriteLockByte = 120;

// The process holding the store's write lock, when it is stopped.
std::optional<std::uint32_t> stopped_writer(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return std::nullopt;
  return stopped_writer_of(file);
}

// What a statement that gives up now says it waited: its budget when that alone ran
// out, else the time since it first met the lock (in whole seconds from 10 s on).
std::uint64_t shown_wait_ms(Clock::time_point now) {
  const bool budget_alone =
      !t_holder_stopped && t_since == t_first && now >= t_first + std::chrono::milliseconds(t_budget_ms);
  if (budget_alone && now < t_bound) return static_cast<std::uint64_t>(t_budget_ms);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - t_first).count());
  return rounded_wait(ms);
}

// What the store's files show of its writes: each commit writes its log, a checkpoint the
// store itself. A lock that changes hands, or a holder that writes, changes it.
struct StoreMark {
  std::int64_t log_size = -1, log_ns = -1, db_size = -1, db_ns = -1;
  bool operator==(const StoreMark&) const = default;
};

StoreMark mark_of(sqlite3* db) {
  StoreMark m;
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return m;
  struct stat st {};
  const std::string log = std::string(file) + "-wal";
  if (::stat(log.c_str(), &st) == 0) {
    m.log_size = st.st_size;
    m.log_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
  if (::stat(file, &st) == 0) {
    m.db_size = st.st_size;
    m.db_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
  return m;
}

thread_local StoreMark t_mark;
thread_local Clock::time_point t_next_mark;

// A wait's budget is time in which the store did not move: while others' writes go on
// (several writers of one store on a slow disk), the waiter is only behind them, so its
// budget starts again from the latest, within kLongestWait in all. Looked at every 5 ms.
void renew_if_moved(sqlite3* db, int count, Clock::time_point now, Clock::time_point first) {
  if (count == 0) {
    t_mark = mark_of(db);
    t_next_mark = now + std::chrono::milliseconds(5);
    return;
  }
  if (now < t_next_mark || now >= first + kLongestWait) return;
  t_next_mark = now + std::chrono::milliseconds(5);
  if (auto m = mark_of(db); m != t_mark) {
    t_mark = m;
    t_since = now;
  }
}

// Given the connection's handle; a statement that waits in vain leaves its store's file
// for the error that follows. A writer that is stopped (a paused listener, a job put in
// the background) keeps the lock until it runs again, so the budget is not spent on
// it: the statement waits while the holder stays stopped (up to a minute in all), and
// has its whole budget again from the moment it runs. A stopped holder is not waited on
// past the thread's bound.
int retry_within_budget(void* db, int count) {
  auto* handle = static_cast<sqlite3*>(db);
  if (count == 0) {
    t_since = Clock::now();
    t_budget_ms = clamp_budget(busy_budget_ms());
    t_holder_stopped = false;
    t_went_on = 0;
    t_first = t_since;
    t_next_look = t_since;
  }
  const auto now = Clock::now();
  const auto give_up = [&](std::optional<std::uint32_t> stopped) {
    const char* file = sqlite3_db_filename(handle, "main");
    t_gave_up = GaveUp{file ? file : "", shown_wait_ms(Clock::now()), stopped};
    return 0;
  };
  // A stopped holder is not waited out past the caller's bound; a running one, which
  // may only be slow, keeps the whole budget. The lock table is read at most every 5 ms
  // meanwhile, not at every try.
  if (now >= t_bound && now >= t_next_look) {
    t_next_look = now + std::chrono::milliseconds(5);
    if (auto stopped = stopped_writer(handle)) return give_up(stopped);
  }
  if (now >= t_since + std::chrono::milliseconds(t_budget_ms) && now < t_first + kLongestWait &&
      now < t_bound) {
    if (auto holder = stopped_writer(handle)) {
      if (!std::exchange(t_holder_stopped, true)) g_stopped_holder_waits.fetch_add(1);
      t_stopped_pid = *holder;
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), t_bound - now));
      return 1;
    }
    if (std::exchange(t_holder_stopped, false)) {
      t_since = Clock::now();
      auto mark = platform::proc::run_mark(t_stopped_pid);
      t_went_on = mark ? t_stopped_pid : 0;
      if (mark) t_went_on_mark = *mark;
    }
  }
  // Its budget runs from the moment it runs: on a loaded machine one let go on may wait
  // a while for a processor, runnable with not a tick of its own used since.
  if (t_went_on != 0 && now >= t_next_look) {
    t_next_look = now + std::chrono::milliseconds(5);
    auto mark = platform::proc::run_mark(t_went_on);
    if (mark && mark->state == 'R' && mark->cpu_ticks == t_went_on_mark.cpu_ticks && now < t_first + kLongestWait &&
        now < t_bound)
      t_since = now;
    else
      t_went_on = 0;
  }
  renew_if_moved(handle, count, now, t_first);
  if (retry_until(t_since + std::chrono::milliseconds(t_budget_ms), count)) return 1;
  return give_up(stopped_writer(handle));
}

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// A store emptied under a live log: its first page is on disk from its first write on,
// whatever its journal, so an empty file beside a log or its index was emptied under a
// connection (an open that finds it so deletes the log, so the index is what is left).
bool emptied_under_log(const std::string& name) {
  std::error_code ec;
  return size_of(name) == 0 && (size_of(name + "-wal") > 0 || std::filesystem::exists(name + "-shm", ec));
}

// The open's wait. Each of its statements waits its busy budget, as any statement does:
// a holder that may only be slow (a checkpoint's syncs on a busy disk) is waited on,
// and one that keeps the store a whole budget ends the open. A store emptied under a
// live log stays busy forever, so its open ends within kOpenWaitMs; and no open waits
// past kLongestWait in all, however often the lock changes hands.
class OpenWait {
 public:
  explicit OpenWait(Connection& conn)
      : conn_(conn), budget_ms_(clamp_budget(busy_budget_ms())), start_(Clock::now()) {}
  ~OpenWait() {
    (void)sqlite3_busy_handler(conn_.getHandle(), budget_ms_ > 0 ? retry_within_budget : nullptr, conn_.getHandle());
  }
  OpenWait(const OpenWait&) = delete;
  OpenWait& operator=(const OpenWait&) = delete;

  int start() {
    return sqlite3_busy_handler(conn_.getHandle(), budget_ms_ > 0 ? retry_within_open : nullptr, this);
  }
  int budget_ms() const { return budget_ms_; }
  bool spent() const { return held_a_budget_ || Clock::now() >= deadline(); }
  // A pause of `ms` between tries, cut at the deadline.
  std::uint64_t pause(int ms) const {
    auto left = deadline() - Clock::now();
    auto d = std::min<Clock::duration>(std::chrono::milliseconds(ms), left);
    if (d <= Clock::duration::zero()) return 0;
    std::this_thread::sleep_for(d);
    return static_cast<std::uint64_t>(ms);
  }
  // How long the open has waited for others' locks so far.
  std::uint64_t waited_ms() const {
    if (!met_lock_) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_lock_).count());
  }

 private:
  Clock::time_point deadline() const {
    return emptied_ ? start_ + std::chrono::milliseconds(kOpenWaitMs) : start_ + kLongestWait;
  }

  static int retry_within_open(void* self, int count) {
    auto* w = static_cast<OpenWait*>(self);
    if (count == 0) {
      t_since = Clock::now();
      if (!std::exchange(w->met_lock_, true)) {
        w->first_lock_ = t_since;
        const char* file = sqlite3_db_filename(w->conn_.getHandle(), "main");
        w->emptied_ = file && *file && emptied_under_log(file);
      }
    }
    renew_if_moved(w->conn_.getHandle(), count, Clock::now(), w->first_lock_);
    const auto whole = t_since + std::chrono::milliseconds(w->budget_ms_);
    if (retry_until(std::min(whole, w->deadline()), count)) return 1;
    if (Clock::now() >= whole) w->held_a_budget_ = true;
    return 0;
  }

  Connection& conn_;
  int budget_ms_;
  Clock::time_point start_;
  Clock::time_point first_lock_;
  bool met_lock_ = false;
  bool emptied_ = false;
  bool held_a_budget_ = false;
};

qel::Result<void, DbError> tune_within(Connection& conn, OpenWait& wait) {
  registry::StageProbe probe =
      registry::probe_begin("sqlite.tune", "busy_handler_per_statement_plus_wal_iterations");
  if (probe.traced()) {
    probe.line("busy_budget_ms=" + std::to_string(wait.budget_ms()) + " wal_attempt_budget=" +
               std::to_string(kWalAttemptBudget) + " producer=setting_busy_handler");
  }
  if (int rc = wait.start(); rc != SQLITE_OK) {
    DbError e = sqlite_error(rc, rc, sqlite3_errmsg(conn.getHandle()));
    probe.end("outcome=error attempts=0 sleep_ms=0 error=" + e.message);
    return std::unexpected(e);
  }
  std::uint64_t slept = 0;
  int n = 1;
  for (;; ++n) {
    auto r = exec(conn, "PRAGMA journal_mode=WAL");
    if (r) {
      if (probe.traced()) {
        probe.end("outcome=wal_ready attempts=" + std::to_string(n) + " sleep_ms=" + std::to_string(slept) +
                  " producer=pragma_returned");
      } else {
        probe.end("");
      }
      return {};
    }
    if (!r.error().busy()) {
      probe.end("outcome=error attempts=" + std::to_string(n) + " sleep_ms=" + std::to_string(slept) +
                " error=" + r.error().message);
      return std::unexpected(r.error());
    }
    if (n == kWalAttemptBudget || wait.spent()) break;
    int pause = ((n - 1) % 10) + 5;
    if (probe.traced()) {
      probe.line("outcome=busy attempts=" + std::to_string(n) + " sleep_ms=" + std::to_string(slept) +
                 " next_sleep_ms=" + std::to_string(pause) + " producer=pragma_returned");
    }
    slept += wait.pause(pause);
  }
  probe.end("outcome=wal_retry_exhausted_rollback_allowed attempts=" + std::to_string(n) + " sleep_ms=" +
            std::to_string(slept) + (n == kWalAttemptBudget ? " producer=pragma_busy" : " producer=open_wait_spent"));
  return {};
}

}  // namespace

std::uint64_t stopped_holder_waits() { return g_stopped_holder_waits.load(); }

std::optional<std::uint32_t> stopped_writer_of(const std::filesystem::path& file) {
  auto holder = platform::write_lock_holder(file.string() + "-shm", kWalWriteLockByte);
  if (holder && platform::proc::is_stopped(*holder)) return holder;
  return std::nullopt;
}

WaitBound::WaitBound(std::chrono::steady_clock::time_point deadline) : outer_(t_bound) {
  t_bound = std::min(t_bound, deadline);
}

WaitBound::~WaitBound() { t_bound = outer_; }

qel::Result<Connection, DbError> open_store(const std::filesystem::path& file, Schema schema) {
  auto conn = open_file(file);
  if (!conn) return std::unexpected(open_failure(file, std::move(conn.error()), 0));
  qel::Result<void, DbError> made;
  std::uint64_t waited_ms = 0;
  {
    OpenWait wait(*conn);
    made = tune_within(*conn, wait);
    if (made && schema) {
      made = schema(*conn);
      if (sqlite3_get_autocommit(conn->getHandle()) == 0) {
        if (made) made = exec(*conn, "COMMIT");
        if (!made) (void)exec(*conn, "ROLLBACK");
      }
    }
    waited_ms = wait.waited_ms();
  }
  if (!made) return std::unexpected(open_failure(file, std::move(made.error()), waited_ms));
  return conn;
}

DbError open_failure(const std::filesystem::path& file, DbError e, std::uint64_t waited_ms) {
  const std::string name = file.string();
  const int primary = e.kind == DbError::Kind::Sqlite ? (e.code & 0xff) : 0;
  std::string what = name + ": " + e.message;
  if (e.busy() && emptied_under_log(name)) {
    what += " — the file is empty while connections still hold it: it was emptied or replaced while in use. Move "
            "it aside with its -wal and -shm files (a new, empty store is made at its next use) or put back a copy";
  } else if (e.busy()) {
    what += held_elsewhere("the open's wait of " + wait_text(rounded_wait(waited_ms)));
  } else if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    what += " — the store is damaged. Move it aside with its -wal and -shm files (a new, empty store is made at "
            "its next use) or put back a copy";
  } else if (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_READONLY) {
    what += " — it must be a file this user can read and write";
  }
  e.message = std::move(what);
  return e;
}

}  // namespace qel::store

namespace qel::store::registry {

qel::Result<void, DbError> tune_connection(Connection& conn) {
  OpenWait wait(conn);
  return tune_within(conn, wait);
}

}  // namespace qel::store::registry

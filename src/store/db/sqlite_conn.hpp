// How every SQLite store of the state home opens and tunes its connection: the open
// flags, the busy budget, the write-ahead log, schema creation with additive
// migration, and the error value that leaves the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store {

// A failure of a SQLite store: SQLite's own error, the I/O error of a directory that
// could not be made, or a store rule of its own (an exhausted counter).
struct DbError {
  enum class Kind { Sqlite, Io, Other };
  Kind kind = Kind::Sqlite;
  int code = 0;           // SQLite primary result code, or errno
  int extended_code = 0;  // SQLite extended result code (0 for I/O)
  std::string message;    // the display text
  platform::IoKind io_kind = platform::IoKind::Other;  // for Kind::Io

  bool busy() const;  // SQLITE_BUSY or SQLITE_LOCKED
  const std::string& text() const { return message; }
};

DbError sqlite_error(int code, int extended, std::string message);
DbError sqlite_error(const std::exception& e);
DbError io_error(const platform::IoError& e);
DbError other_error(std::string message);

// Runs `f` and turns anything SQLiteCpp throws into an error value.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(sqlite_error(e));
  }
}

// One connection, used by one thread at a time; closed when dropped. Statements made
// from it must be gone before it is.
using Connection = SQLite::Database;

// READWRITE | CREATE | URI | NOMUTEX
inline constexpr int kOpenFlags = 0x8046;
inline constexpr std::uint64_t kDefaultBusyBudgetMs = 5000;
inline constexpr int kWalAttemptBudget = 200;
// The most one open waits in all for a store emptied under a live log, which stays busy
// forever; any other open waits, statement by statement, as every statement does: its
// busy budget for a holder that keeps the store (a minute at most in all).
inline constexpr std::uint64_t kOpenWaitMs = 4000;

// The busy budget from the text of QEL_REGISTRY_BUSY_TIMEOUT_MS (nothing: unset or
// not valid text): an optional "+" and decimal digits fitting u64, not zero; anything
// else gives the default.
std::uint64_t parse_busy_budget(std::optional<std::string_view> text);
// Reads the environment on every call.
std::uint64_t busy_budget_ms();

// The process holding the write lock of the store at `file`, when it is stopped: it keeps
// the lock until it runs again, however long one waits.
std::optional<std::uint32_t> stopped_writer_of(const std::filesystem::path& file);

// How many statements of this process have met a store's write lock held by a stopped
// process once their budget was spent, and waited on for it to run again.
std::uint64_t stopped_holder_waits();

// While one lives, no statement on this thread waits past `deadline` for a store whose
// write lock a stopped process holds: for a caller that must answer someone who waits
// no longer. A running holder, which may only be slow, is waited on for the whole
// budget as ever (time in which the store did not move). The nearer of nested bounds
// holds.
class WaitBound {
 public:
  explicit WaitBound(std::chrono::steady_clock::time_point deadline);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  std::chrono::steady_clock::time_point outer_;
};

// Creates `dir` with its missing ancestors; I/O error on failure.
qel::Result<void, DbError> make_dirs(const std::filesystem::path& dir);

// Opens `file` with kOpenFlags, untuned (for openers that trace the open on its own).
qel::Result<Connection, DbError> open_file(const std::filesystem::path& file);
// open_file, then registry::tune_connection. No directory is made here.
qel::Result<Connection, DbError> open_connection(const std::filesystem::path& file);

// Makes or checks a store's tables on a connection being opened.
using Schema = qel::Result<void, DbError> (*)(Connection&);
// How a store opens: open_file, the tuning and `schema`, within one wait (above). A
// failure is `open_failure`'s. No directory is made here.
qel::Result<Connection, DbError> open_store(const std::filesystem::path& file, Schema schema);
// The error of a store that did not open, its text naming the file, SQLite's reason and
// what to do about it (a busy one says how long the open waited); the codes are kept.
DbError open_failure(const std::filesystem::path& file, DbError e, std::uint64_t waited_ms);

// Runs one statement (or several separated by ';') that returns no rows worth reading.
qel::Result<void, DbError> exec(Connection& conn, const char* sql);

// Runs `create` (a "CREATE TABLE IF NOT EXISTS") unless the schema already has `table`.
// Within an open's schema step this and add_columns begin, at the step's first change,
// the one transaction that open_store ends.
qel::Result<void, DbError> create_table(Connection& conn, const char* table, const char* create);

// Makes the trigger `name` by `create` (a "CREATE TRIGGER <name> ...", kept in the schema
// as written) unless the schema holds that very text; a trigger of that name and another
// text, from an earlier build, is dropped first. As create_table within an open.
qel::Result<void, DbError> define_trigger(Connection& conn, const char* name, const char* create);

// Runs each "ALTER TABLE <table> ADD COLUMN <def>" in order, ignoring every failure; a
// column the table already has is passed over (its statement would only fail).
void add_columns(Connection& conn, std::string_view table, std::span<const std::string_view> defs);

}  // namespace qel::store

namespace qel::store::registry {

// Applies the busy budget and asks for the write-ahead log, retrying while the
// database is busy or locked (at most 200 attempts, pauses of 5..14 ms, all within
// the open's wait). Exhausted retries still succeed: the connection goes on in its current
// journal mode.
qel::Result<void, DbError> tune_connection(Connection& conn);

}  // namespace qel::store::registry

#include "store/db/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "platform/clock.hpp"
#include "platform/test_window.hpp"
#include "store/perch/info_json.hpp"
#include "store/db/probe.hpp"

namespace qel::store::registry {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "started TEXT NOT NULL, dir TEXT)";
// `dir`: the registry's directory the row was written in, by device and inode. A copy
// of the home (cp -r) is a new directory, so the rows it brought name the original's
// listeners, which are never this home's; the same directory by another path (a
// symlink, a bind mount) is still this one. A row without it, of an older build, is
// taken as this home's.
constexpr std::array<std::string_view, 1> kAdditions = {"dir TEXT"};
constexpr const char* kOwnRow = "(dir IS NULL OR dir = ?9)";

std::optional<std::string> mark_of(const Path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// ?9 in a statement that asks for this directory's own rows. A directory that cannot
// be looked at leaves it null: only rows without a mark count then.
void bind_mark(SQLite::Statement& q, const std::optional<std::string>& mark) {
  if (mark) q.bind(9, *mark);
  else q.bind(9);
}

std::optional<std::uint32_t> as_u32(const SQLite::Column& c) {
  if (!c.isInteger()) return std::nullopt;
  auto v = c.getInt64();
  if (v < 0 || v > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string outcome_of(const Result<void>& r) {
  return r ? store::registry::outcome_ok() : store::registry::outcome_err(r.error().text());
}

}  // namespace

Result<store::Connection> open(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // the open below reports what matters
  auto probe = store::registry::probe_begin("sqlite.open", "none");
  auto conn = store::open_store(dir / ".registry", [](Connection& c) {
    auto schema = store::registry::probe_begin("sqlite.schema", "sqlite_busy_handler_per_statement");
    auto made = store::create_table(c, "agents", kCreate);
    if (made) store::add_columns(c, "agents", kAdditions);
    store::registry::probe_end(schema, outcome_of(made));
    return made;
  });
  store::registry::probe_end(probe, conn ? store::registry::outcome_ok()
                                         : store::registry::outcome_err(conn.error().text()));
  return conn;
}

Result<void> upsert(std::string_view id, std::string_view address, std::uint32_t pid, const Path& dir) {
  auto conn = open(dir);
  if (!conn) return std::unexpected(conn.error());
  return guarded([&]() -> Result<void> {
    SQLite::Statement q(*conn,
                        "INSERT OR REPLACE INTO agents (id, address, pid, started, dir) VALUES (?1, ?2, ?3, ?4, ?5)");
    q.bind(1, std::string(id));
    q.bind(2, std::string(address));
    q.bind(3, static_cast<std::int64_t>(pid));
    q.bind(4, std::to_string(platform::clock::now_secs()));
    if (auto mark = mark_of(dir)) q.bind(5, *mark);
    else q.bind(5);
    q.exec();
    return {};
  });
}

Result<void> register_address(std::string_view id, std::string_view address, const Path& dir) {
  return upsert(id, address, static_cast<std::uint32_t>(::getpid()), dir);
}

Result<void> remove(std::string_view id, const Path& dir) {
  auto conn = open(dir);
  if (!conn) return std::unexpected(conn.error());
  return guarded([&]() -> Result<void> {
    SQLite::Statement q(*conn, "DELETE FROM agents WHERE id = ?1");
    q.bind(1, std::string(id));
    q.exec();
    return {};
  });
}

namespace {

Result<void> remove_row_on(Connection& conn, std::string_view id, std::uint32_t pid,
                          std::optional<std::string_view> address) {
  return guarded([&]() -> Result<void> {
    SQLite::Statement q(conn, "DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND (?3 IS NULL OR address = ?3)");
    q.bind(1, std::string(id));
    q.bind(2, static_cast<std::int64_t>(pid));
    if (address) q.bind(3, std::string(*address));
    else q.bind(3);
    q.exec();
    return {};
  });
}

}  // namespace

Result<void> remove_row(std::string_view id, std::uint32_t pid, std::optional<std::string_view> address,
                        const Path& dir) {
  auto conn = open(dir);
  if (!conn) return std::unexpected(conn.error());
  return remove_row_on(*conn, id, pid, address);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const Path& dir) {
  auto conn = open(dir);
  if (!conn) return std::nullopt;
  auto r = guarded([&]() -> Result<std::optional<std::uint32_t>> {
    SQLite::Statement q(*conn, std::string("SELECT pid FROM agents WHERE id = ?1 AND ") + kOwnRow);
    q.bind(1, std::string(id));
    bind_mark(q, mark_of(dir));
    if (!q.executeStep()) return std::nullopt;
    return as_u32(q.getColumn(0));
  });
  return r ? *r : std::nullopt;
}

namespace {

// The address lookup on `held` when given (a connection the caller already opened),
// else on a connection of its own.
std::optional<std::string> lookup_address_on(std::string_view id, const Path& dir, Connection* held) {
  auto probe = store::registry::probe_begin("sqlite.lookup_address", "sqlite_busy_handler_per_statement");
  store::registry::probe_line(probe, "endpoint=" + std::string(id) + " producer=opening_registry");
  // A lookup never creates the registry: without its file no address is registered.
  std::error_code ec;
  if (!std::filesystem::exists(dir / ".registry", ec)) {
    store::registry::probe_end(probe, "outcome=absent producer=no_registry_file");
    return std::nullopt;
  }
  std::optional<Connection> own;
  if (!held) {
    auto conn = open(dir);
    if (!conn) {
      store::registry::probe_end(probe, "outcome=open_error error=" + conn.error().text());
      return std::nullopt;
    }
    own.emplace(std::move(*conn));
    held = &*own;
  }
  auto sel = store::registry::probe_begin("sqlite.select_address", "sqlite_busy_handler_per_statement");
  auto r = guarded([&]() -> Result<std::string> {
    SQLite::Statement q(*held, std::string("SELECT address FROM agents WHERE id = ?1 AND ") + kOwnRow);
    q.bind(1, std::string(id));
    bind_mark(q, mark_of(dir));
    if (!q.executeStep()) return std::unexpected(store::other_error("Query returned no rows"));
    return q.getColumn(0).getString();
  });
  std::string outcome = r ? store::registry::outcome_ok() : store::registry::outcome_err(r.error().text());
  store::registry::probe_end(sel, outcome);
  store::registry::probe_end(probe, outcome + " producer=query_returned");
  if (!r) return std::nullopt;
  return *r;
}

Result<void> prune_dead_on(Connection& conn, const Path& dir) {
  struct Dead {
    std::string id, address;
    std::uint32_t pid;
  };
  std::vector<Dead> dead;
  const auto mark = mark_of(dir);
  try {
    SQLite::Statement q(conn, "SELECT id, pid, address, dir FROM agents");
    while (true) {
      bool more = false;
      try {
        more = q.executeStep();
      } catch (const std::exception&) {
        break;  // rows not reached stay; the dead found so far still go
      }
      if (!more) break;
      auto idc = q.getColumn(0);
      auto addressc = q.getColumn(2);
      if (!idc.isText() || !addressc.isText()) continue;
      auto pid = as_u32(q.getColumn(1));
      if (!pid) continue;
      std::string id = idc.getString();
      // Another home's listener, whatever it is doing, is none of this one's.
      auto dirc = q.getColumn(3);
      const bool foreign = dirc.isText() && dirc.getString() != mark.value_or("");
      if (foreign || !store::info_json::is_live_in(dir, id, *pid))
        dead.push_back({std::move(id), addressc.getString(), *pid});
    }
  } catch (const std::exception& e) {
    return std::unexpected(store::sqlite_error(e));
  }
  if (!dead.empty()) platform::hold_test_window("QEL_TEST_REGISTRY_WINDOW", dead.front().id, "prune");
  // A row registered again since it was read belongs to a listener that runs.
  for (const auto& d : dead)
    if (auto r = remove_row_on(conn, d.id, d.pid, d.address); !r) return r;
  return {};
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const Path& dir) {
  return lookup_address_on(id, dir, nullptr);
}

std::map<std::string, std::string, std::less<>> addresses(const Path& dir) {
  std::map<std::string, std::string, std::less<>> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir / ".registry", ec)) return out;
  auto conn = open(dir);
  if (!conn) return out;
  auto r = guarded([&]() -> Result<void> {
    SQLite::Statement q(*conn, std::string("SELECT id, address FROM agents WHERE ") + kOwnRow);
    bind_mark(q, mark_of(dir));
    while (q.executeStep()) out.insert_or_assign(q.getColumn(0).getString(), q.getColumn(1).getString());
    return {};
  });
  if (!r) out.clear();
  return out;
}

Result<void> prune_dead(const Path& dir) {
  auto conn = open(dir);
  if (!conn) return std::unexpected(conn.error());
  return prune_dead_on(*conn, dir);
}

std::optional<std::string> lookup_live_address(std::string_view id, const Path& dir) {
  // One connection for both steps: each open costs the schema statements again.
  auto conn = open(dir);
  if (!conn) return lookup_address_on(id, dir, nullptr);
  (void)prune_dead_on(*conn, dir);
  return lookup_address_on(id, dir, &*conn);
}

}  // namespace qel::store::registry

#include "store/db/spool.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "crypto/hashing.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "proto/oneline.hpp"
#include "proto/event.hpp"

namespace qel::store::spool {

namespace {

constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";

// Run on every open, in this order; a spool made by an older build gains what it lacks.
constexpr std::string_view kAdditions[] = {
    "delivered INTEGER NOT NULL DEFAULT 0",
    "deferred INTEGER NOT NULL DEFAULT 0",
    "\"window\" TEXT NOT NULL DEFAULT 'default'",
    "channel TEXT NOT NULL DEFAULT 'any'",
    "ephemeral INTEGER NOT NULL DEFAULT 0",
    "short_id TEXT",
    "reply_to TEXT",
    "taken_leg TEXT",
    "taken_sid TEXT",
    "taken_pid INTEGER",
    "taken_at_ms INTEGER",
};

constexpr const char* kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";

constexpr const char* kCreateLiveTaken =
    "CREATE TABLE IF NOT EXISTS live_taken (key TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";

// A copy of a message that a live listener already took is stored as delivered.
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, \"window\", channel, ephemeral, "
    "short_id, reply_to, delivered) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "EXISTS(SELECT 1 FROM live_taken WHERE key = ?11))";

constexpr const char* kRecordWan = "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";

constexpr const char* kSelectDrain =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectPollDefault =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" = 'default' ORDER BY id ASC";
constexpr const char* kSelectPollActive =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND \"window\" != 'idle_only' ORDER BY id ASC";
constexpr const char* kSelectFirst =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";

constexpr const char* kSentinelName = ".has-messages";

std::optional<std::int64_t> opt_int_col(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

// `delivered` of a row a leg has taken but not yet handed on; it reads as delivered to
// everything that asks only whether a row waits.
constexpr std::int64_t kClaimed = 2;

// A pid whose process started this long after a claim is another process that reuses
// the id; the margin covers the coarse boot time the start is reckoned from.
constexpr std::uint64_t kReuseMarginMs = 2000;

// The claim's taker is gone, or its pid now names a process that started after the claim
// (or one whose creation time cannot be read, which cannot be shown to be the taker).
bool claim_abandoned(const std::optional<std::int64_t>& pid, std::int64_t at_ms) {
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return true;
  const auto p = static_cast<std::uint32_t>(*pid);
  auto created = platform::proc::start_wall_time(p);
  if (!created) return true;
  const auto claimed_at = platform::proc::kUnixEpochAsFileTime + (static_cast<std::uint64_t>(std::max<std::int64_t>(at_ms, 0)) + kReuseMarginMs) * 10000ull;
  return *created > claimed_at;
}

// Puts back, inside the caller's transaction, the claimed rows whose taker died before
// it confirmed them.
void reclaim_abandoned(Connection& conn) {
  std::vector<std::int64_t> back;
  {
    SQLite::Statement q(conn, "SELECT id, taken_pid, taken_at_ms FROM messages WHERE delivered = 2");
    while (q.executeStep()) {
      auto at = opt_int_col(q.getColumn(2));
      if (claim_abandoned(opt_int_col(q.getColumn(1)), at.value_or(0))) back.push_back(q.getColumn(0).getInt64());
    }
  }
  if (back.empty()) return;
  SQLite::Statement up(conn,
                       "UPDATE messages SET delivered = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = NULL, "
                       "taken_at_ms = NULL WHERE id = ?1 AND delivered = 2");
  for (std::int64_t id : back) {
    up.reset();
    up.bind(1, id);
    up.exec();
  }
}

struct BodyIds {
  std::optional<std::string> msg_id;
  std::optional<std::string> reply_to;
};

// The short id and the answered id that an EVENT body carries, if any.
BodyIds ids_of(std::string_view body) {
  BodyIds ids;
  auto ev = proto::event::parse_event(body);
  if (!ev) return ids;
  if (auto v = proto::event::attr(*ev, "msg-id")) ids.msg_id = std::string(*v);
  if (auto v = proto::event::attr(*ev, "reply-to")) ids.reply_to = std::string(*v);
  return ids;
}

// A msg-id makes each message's text its own; the sender and the text are in the key so
// that another text under a colliding id is not taken for it.
std::string take_key(std::string_view msg_id, std::string_view sender, std::string_view body) {
  std::string what(msg_id);
  what.push_back('\0');
  what += sender;
  what.push_back('\0');
  what += body;
  return crypto::hashing::sha256_hex(what).substr(0, 32);
}

std::int64_t now_secs() { return static_cast<std::int64_t>(platform::clock::now_secs()); }

void bind_text(SQLite::Statement& q, int index, std::string_view v) { q.bind(index, std::string(v)); }

void bind_opt_text(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);
  }
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

Result<void> set_ids(const Path& perch, std::span<const std::int64_t> ids, const char* sql) {
  if (ids.empty()) return {};
  return guarded([&]() -> Result<void> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = exec(*conn, "BEGIN IMMEDIATE"); !r) return r;
    {
      SQLite::Statement q(*conn, sql);
      for (std::int64_t id : ids) {
        q.reset();
        q.bind(1, id);
        q.exec();
      }
    }
    return exec(*conn, "COMMIT");
  });
}

Result<std::vector<TakenMessage>> take_marking(Connection& conn, const char* select_sql, const SpoolTaker* taker,
                                               std::int64_t mark);

template <class Out, class Make>
Result<std::vector<Out>> take_as(const Path& perch, const char* select_sql, const SpoolTaker* taker, Make make,
                                 std::int64_t mark = 1) {
  auto conn = open(perch);
  if (!conn) return std::unexpected(conn.error());
  if (auto p = purge_expired(*conn); !p) return std::unexpected(p.error());
  auto taken = take_marking(*conn, select_sql, taker, mark);
  if (!taken) return std::unexpected(taken.error());
  std::vector<Out> out;
  out.reserve(taken->size());
  for (auto& m : *taken) out.push_back(make(std::move(m)));
  return out;
}

InboxMessage to_inbox(TakenMessage&& m) { return InboxMessage{std::move(m.from_id), std::move(m.body)}; }
TakenMessage as_is(TakenMessage&& m) { return std::move(m); }

Result<std::uint64_t> count_with(const Path& perch, const char* sql) {
  return guarded([&]() -> Result<std::uint64_t> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    SQLite::Statement q(*conn, sql);
    q.bind(1, now_secs());
    q.executeStep();
    return static_cast<std::uint64_t>(q.getColumn(0).getInt64());
  });
}

Result<std::uint64_t> delete_with(const Path& perch, const char* sql, const std::string* sender) {
  return guarded([&]() -> Result<std::uint64_t> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    SQLite::Statement q(*conn, sql);
    if (sender != nullptr) q.bind(1, *sender);
    return static_cast<std::uint64_t>(q.exec());
  });
}

}  // namespace

std::string_view leg_text(TakenLeg leg) {
  switch (leg) {
    case TakenLeg::RelayBacklog: return "relay-backlog";
    case TakenLeg::HookPoll: return "hook-poll";
    case TakenLeg::IdleInject: return "idle-inject";
    case TakenLeg::NativeInject: return "native-inject";
    case TakenLeg::Psyche: return "psyche";
  }
  return "relay-backlog";
}

SpoolTaker taker_stamp(TakenLeg leg, std::optional<std::string> sid, std::optional<std::uint32_t> pid) {
  return SpoolTaker{leg, std::move(sid), pid, platform::clock::now_ms()};
}

Result<Connection> open(const Path& perch) {
  std::error_code ec;
  if (!std::filesystem::is_directory(perch, ec)) {
    if (auto r = make_dirs(perch); !r) return std::unexpected(r.error());
  }
  return open_store(perch / "spool.db", [](Connection& conn) -> Result<void> {
    if (auto r = create_table(conn, "messages", kCreateMessages); !r) return r;
    add_columns(conn, "messages", kAdditions);
    if (auto r = create_table(conn, "wan_seen", kCreateWanSeen); !r) return r;
    return create_table(conn, "live_taken", kCreateLiveTaken);
  });
}

Result<std::optional<Connection>> open_existing(const Path& perch) {
  std::error_code ec;
  bool there = std::filesystem::exists(perch / "spool.db", ec);
  if (!ec && !there) return std::optional<Connection>{};
  auto conn = open(perch);
  if (!conn) return std::unexpected(conn.error());
  return std::optional<Connection>(std::move(*conn));
}

Result<void> insert(Connection& conn, std::string_view sender, std::string_view body, std::string_view window,
                    std::string_view channel, bool ephemeral) {
  return guarded([&]() -> Result<void> {
    std::int64_t created_at = now_secs();
    BodyIds ids = ids_of(body);
    SQLite::Statement q(conn, kInsert);
    bind_text(q, 1, sender);
    bind_text(q, 2, body);
    q.bind(3, created_at);
    q.bind(4, static_cast<std::int64_t>(0));
    q.bind(5, static_cast<std::int64_t>(window == kWindowActiveOnly ? 1 : 0));
    bind_text(q, 6, window);
    bind_text(q, 7, channel);
    q.bind(8, static_cast<std::int64_t>(ephemeral ? 1 : 0));
    bind_opt_text(q, 9, ids.msg_id);
    bind_opt_text(q, 10, ids.reply_to);
    bind_opt_text(q, 11, ids.msg_id ? std::optional<std::string>(take_key(*ids.msg_id, sender, body)) : std::nullopt);
    q.exec();
    return {};
  });
}

Result<void> enqueue_with(const Path& perch, std::string_view sender, std::string_view body, std::string_view window,
                          std::string_view channel, bool ephemeral) {
  auto conn = open(perch);
  if (!conn) return std::unexpected(conn.error());
  return enqueue_on(std::move(*conn), perch, sender, body, window, channel, ephemeral);
}

Result<void> enqueue_on(Connection&& conn, const Path& perch, std::string_view sender, std::string_view body,
                        std::string_view window, std::string_view channel, bool ephemeral) {
  {
    Connection held = std::move(conn);  // closed before the sentinel, as a fresh open would be
    if (auto r = insert(held, sender, body, window, channel, ephemeral); !r) return r;
  }
  touch_sentinel(perch);
  return {};
}

Result<void> enqueue(const Path& perch, std::string_view sender, std::string_view body) {
  return enqueue_with(perch, sender, body, kWindowDefault, kChannelAny, false);
}

Result<void> enqueue_active_only(const Path& perch, std::string_view sender, std::string_view body) {
  return enqueue_with(perch, sender, body, kWindowActiveOnly, kChannelAny, false);
}

Result<bool> enqueue_wan_once(const Path& perch, std::string_view sender, std::string_view body,
                              std::string_view op_id) {
  auto at_ms = static_cast<std::int64_t>(platform::clock::now_ms());
  auto inserted = guarded([&]() -> Result<bool> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = exec(*conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    bool fresh;
    {
      SQLite::Statement q(*conn, kRecordWan);
      bind_text(q, 1, op_id);
      q.bind(2, at_ms);
      fresh = q.exec() > 0;
    }
    if (fresh) {
      if (auto r = insert(*conn, sender, body, kWindowDefault, kChannelAny, false); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = exec(*conn, "COMMIT"); !r) return std::unexpected(r.error());
    return fresh;
  });
  if (inserted && *inserted) touch_sentinel(perch);
  return inserted;
}

Result<bool> wan_seen(const Path& perch, std::string_view op_id) {
  return guarded([&]() -> Result<bool> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    SQLite::Statement q(*conn, "SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1");
    bind_text(q, 1, op_id);
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  });
}

Result<bool> record_wan_seen(const Path& perch, std::string_view op_id) {
  auto at_ms = static_cast<std::int64_t>(platform::clock::now_ms());
  return guarded([&]() -> Result<bool> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    SQLite::Statement q(*conn, kRecordWan);
    bind_text(q, 1, op_id);
    q.bind(2, at_ms);
    return q.exec() > 0;
  });
}

std::optional<std::string> live_take_key(std::string_view sender, std::string_view body) {
  auto ids = ids_of(body);
  if (!ids.msg_id) return std::nullopt;
  return take_key(*ids.msg_id, sender, body);
}

// The statements of one take, on a connection of their own.
struct TakeLog::Held {
  explicit Held(Connection c)
      : conn(std::move(c)),
        // A few of the oldest at a time: the table holds about the window's worth.
        prune(conn,
              "DELETE FROM live_taken WHERE rowid IN (SELECT rowid FROM live_taken ORDER BY rowid LIMIT 16) AND "
              "at_ms < ?1"),
        insert(conn, "INSERT OR REPLACE INTO live_taken (key, at_ms) VALUES (?1, ?2)"),
        // A copy the sender already spooled waits no more.
        spooled(conn,
                "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND short_id = ?1 AND from_id = ?2 AND "
                "body = ?3"),
        confirm(conn, "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 2") {}
  Connection conn;
  SQLite::Statement prune, insert, spooled, confirm;
};

TakeLog::TakeLog(Path perch) : perch_(std::move(perch)) {}
TakeLog::~TakeLog() = default;
TakeLog::TakeLog(TakeLog&&) noexcept = default;
TakeLog& TakeLog::operator=(TakeLog&&) noexcept = default;

Result<void> TakeLog::hold() {
  if (held_) return {};
  auto conn = open(perch_);
  if (!conn) return std::unexpected(conn.error());
  // No disk sync: the record outlives any process that dies, and one lost with the
  // machine only lets a copy through again.
  if (auto r = exec(*conn, "PRAGMA synchronous=NORMAL"); !r) return r;
  held_ = std::make_unique<Held>(std::move(*conn));
  return {};
}

Result<void> TakeLog::confirm(std::int64_t row) {
  auto done = guarded([&]() -> Result<void> {
    if (auto r = hold(); !r) return r;
    Held& h = *held_;
    h.confirm.reset();
    h.confirm.bind(1, row);
    h.confirm.exec();
    return {};
  });
  if (!done) held_.reset();
  return done;
}

Result<void> TakeLog::record(std::string_view sender, std::string_view body) {
  const auto ids = ids_of(body);
  if (!ids.msg_id) return {};
  const auto now = static_cast<std::int64_t>(platform::clock::now_ms());
  auto done = guarded([&]() -> Result<void> {
    if (auto r = hold(); !r) return r;
    Held& h = *held_;
    if (auto r = exec(h.conn, "BEGIN IMMEDIATE"); !r) return r;
    for (auto* q : {&h.prune, &h.insert, &h.spooled}) {
      q->reset();
      q->clearBindings();
    }
    h.prune.bind(1, now - static_cast<std::int64_t>(kLiveTakenKeepMs));
    h.prune.exec();
    bind_text(h.insert, 1, take_key(*ids.msg_id, sender, body));
    h.insert.bind(2, now);
    h.insert.exec();
    bind_text(h.spooled, 1, *ids.msg_id);
    bind_text(h.spooled, 2, sender);
    bind_text(h.spooled, 3, body);
    h.spooled.exec();
    return exec(h.conn, "COMMIT");
  });
  if (!done) held_.reset();  // a transaction left open ends with its connection
  return done;
}

Result<void> record_live_taken(const Path& perch, std::string_view sender, std::string_view body) {
  return TakeLog(perch).record(sender, body);
}

// Whether a take is recorded under a key.
constexpr const char* kTakenSql = "SELECT EXISTS(SELECT 1 FROM live_taken WHERE key = ?1)";

Result<bool> was_taken_live(const Path& perch, std::string_view sender, std::string_view body) {
  const auto key = live_take_key(sender, body);
  if (!key) return false;
  return guarded([&]() -> Result<bool> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    SQLite::Statement q(*conn, kTakenSql);
    bind_text(q, 1, *key);
    q.executeStep();
    return q.getColumn(0).getInt64() != 0;
  });
}

Result<std::vector<std::int64_t>> taken_live(const Path& perch, std::span<const TakenMessage> rows) {
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  for (const auto& m : rows)
    if (auto k = live_take_key(m.from_id, m.body)) keyed.emplace_back(m.id, std::move(*k));
  if (keyed.empty()) return std::vector<std::int64_t>{};
  return guarded([&]() -> Result<std::vector<std::int64_t>> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    std::vector<std::int64_t> out;
    SQLite::Statement q(*conn, kTakenSql);
    for (const auto& [id, key] : keyed) {
      q.reset();
      bind_text(q, 1, key);
      q.executeStep();
      if (q.getColumn(0).getInt64() != 0) out.push_back(id);
    }
    return out;
  });
}

void touch_sentinel(const Path& perch) {
  auto r = platform::fs::write_file(perch / kSentinelName, "");
  if (r) return;
  static std::mutex warned_lock;
  static std::set<std::string> warned;
  std::string key = perch.string();
  {
    std::lock_guard guard(warned_lock);
    if (!warned.insert(key).second) return;
  }
  std::string line = "SPOOL_SENTINEL_CREATE_FAIL:";
  line += key;
  line += ": .has-messages create failed (";
  line += platform::kind_name(r.error().kind);
  line += ": ";
  line += r.error().text;
  line +=
      ") \xE2\x80\x94 the drain-hint sentinel is stale; the spool row IS committed and delivery is unaffected, "
      "but a hint-driven listener may not see it (check read-only attrib / share-lock)";
  proto::oneline::emit(line);
}

// A DELETE takes the write lock even when it matches nothing, which would make every
// take on an idle spool wait for a busy writer; look first, delete only when needed.
Result<void> purge_expired(Connection& conn) {
  return guarded([&]() -> Result<void> {
    std::int64_t now = now_secs();
    {
      SQLite::Statement any(
          conn, "SELECT EXISTS(SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1)");
      any.bind(1, now);
      any.executeStep();
      if (any.getColumn(0).getInt64() == 0) return {};
    }
    SQLite::Statement q(conn, "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
    q.bind(1, now);
    q.exec();
    return {};
  });
}

Result<std::vector<TakenMessage>> take(Connection& conn, const char* select_sql, const SpoolTaker* taker) {
  return take_marking(conn, select_sql, taker, 1);
}

namespace {

Result<std::vector<TakenMessage>> take_marking(Connection& conn, const char* select_sql, const SpoolTaker* taker,
                                               std::int64_t mark) {
  bool in_txn = false;
  auto r = guarded([&]() -> Result<std::vector<TakenMessage>> {
    {
      SQLite::Statement any(conn, "SELECT EXISTS(SELECT 1 FROM messages WHERE delivered = 0 OR delivered = 2)");
      any.executeStep();
      if (any.getColumn(0).getInt64() == 0) return std::vector<TakenMessage>{};
    }
    if (auto b = exec(conn, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    in_txn = true;
    reclaim_abandoned(conn);
    std::vector<TakenMessage> rows;
    {
      SQLite::Statement sel(conn, select_sql);
      while (sel.executeStep()) {
        rows.push_back(TakenMessage{sel.getColumn(0).getInt64(), sel.getColumn(1).getString(),
                                    sel.getColumn(2).getString()});
      }
    }
    if (!rows.empty()) {
      if (taker != nullptr) {
        SQLite::Statement up(conn,
                             "UPDATE messages SET delivered = ?6, taken_leg = ?2, taken_sid = ?3, taken_pid = ?4, "
                             "taken_at_ms = ?5 WHERE id = ?1");
        for (const auto& m : rows) {
          up.reset();
          up.bind(1, m.id);
          bind_text(up, 2, leg_text(taker->leg));
          bind_opt_text(up, 3, taker->sid);
          if (taker->pid) {
            up.bind(4, static_cast<std::int64_t>(*taker->pid));
          } else {
            up.bind(4);
          }
          up.bind(5, static_cast<std::int64_t>(taker->at_ms));
          up.bind(6, mark);
          up.exec();
        }
      } else {
        SQLite::Statement up(conn, "UPDATE messages SET delivered = 1 WHERE id = ?1");
        for (const auto& m : rows) {
          up.reset();
          up.bind(1, m.id);
          up.exec();
        }
      }
    }
    if (auto c = exec(conn, "COMMIT"); !c) return std::unexpected(c.error());
    in_txn = false;
    return rows;
  });
  // Nothing of a failed take may stick, even on a connection the caller keeps.
  if (!r && in_txn) (void)exec(conn, "ROLLBACK");
  return r;
}

}  // namespace

Result<std::vector<InboxMessage>> drain_inbox(const Path& perch, const SpoolTaker& taker) {
  return take_as<InboxMessage>(perch, kSelectDrain, &taker, to_inbox);
}

Result<std::vector<InboxMessage>> take_for_poll(const Path& perch, bool include_active_only,
                                                const SpoolTaker& taker) {
  return take_as<InboxMessage>(perch, include_active_only ? kSelectPollActive : kSelectPollDefault, &taker,
                               to_inbox);
}

Result<std::vector<TakenMessage>> take_ready(const Path& perch, const SpoolTaker& taker) {
  return take_as<TakenMessage>(perch, kSelectDrain, &taker, as_is);
}

Result<std::optional<TakenMessage>> take_first(const Path& perch) {
  auto rows = take_as<TakenMessage>(perch, kSelectFirst, nullptr, as_is);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<TakenMessage>{};
  return std::optional<TakenMessage>(std::move(rows->front()));
}

Result<std::vector<TakenMessage>> claim_inbox(const Path& perch, const SpoolTaker& taker) {
  return take_as<TakenMessage>(perch, kSelectDrain, &taker, as_is, kClaimed);
}

Result<void> confirm_taken(const Path& perch, std::span<const std::int64_t> ids) {
  return set_ids(perch, ids, "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 2");
}

Result<void> untake(const Path& perch, std::span<const std::int64_t> ids) {
  return set_ids(perch, ids,
                 "UPDATE messages SET delivered = 0, taken_leg = NULL, taken_sid = NULL, taken_pid = NULL, "
                 "taken_at_ms = NULL WHERE id = ?1");
}

Result<void> mark_delivered(const Path& perch, std::span<const std::int64_t> ids) {
  return set_ids(perch, ids, "UPDATE messages SET delivered = 1 WHERE id = ?1");
}

Result<std::vector<WaitingMessage>> list_undelivered(const Path& perch) {
  return guarded([&]() -> Result<std::vector<WaitingMessage>> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    if (auto p = purge_expired(*conn); !p) return std::unexpected(p.error());
    std::vector<WaitingMessage> out;
    SQLite::Statement q(*conn,
                        "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
    while (q.executeStep()) {
      out.push_back(WaitingMessage{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                   q.getColumn(3).getInt64()});
    }
    return out;
  });
}

Result<bool> rewrite_body(const Path& perch, std::int64_t id, std::string_view body) {
  return guarded([&]() -> Result<bool> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    SQLite::Statement q(*conn, "UPDATE messages SET body = ?2 WHERE id = ?1 AND delivered = 0");
    q.bind(1, id);
    bind_text(q, 2, body);
    return q.exec() == 1;
  });
}

Result<std::uint64_t> pending_count(const Path& perch) {
  return count_with(perch,
                    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
                    "ttl_seconds >= ?1)");
}

Result<std::uint64_t> ready_count(const Path& perch) {
  return count_with(perch,
                    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
                    "created_at + ttl_seconds >= ?1)");
}

Result<std::uint64_t> drop_from_sender(const Path& perch, std::string_view sender) {
  std::string s(sender);
  return delete_with(perch, "DELETE FROM messages WHERE delivered = 0 AND from_id = ?1", &s);
}

Result<std::uint64_t> drop_ephemeral(const Path& perch) {
  return delete_with(perch, "DELETE FROM messages WHERE delivered = 0 AND deferred = 0 AND ephemeral = 1", nullptr);
}

Result<std::vector<AuditRow>> audit_rows(const Path& perch) {
  return guarded([&]() -> Result<std::vector<AuditRow>> {
    auto conn = open(perch);
    if (!conn) return std::unexpected(conn.error());
    std::vector<AuditRow> out;
    SQLite::Statement q(*conn,
                        "SELECT id, from_id, delivered, taken_leg, taken_sid, taken_pid, taken_at_ms FROM messages "
                        "ORDER BY id ASC");
    while (q.executeStep()) {
      out.push_back(AuditRow{q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt64() != 0,
                             opt_text(q.getColumn(3)), opt_text(q.getColumn(4)), opt_int(q.getColumn(5)),
                             opt_int(q.getColumn(6))});
    }
    return out;
  });
}

Result<std::optional<FoundMessage>> find_by_short_id(const Path& perch, std::string_view short_id) {
  return guarded([&]() -> Result<std::optional<FoundMessage>> {
    auto conn = open_existing(perch);
    if (!conn) return std::unexpected(conn.error());
    if (!*conn) return std::optional<FoundMessage>{};
    SQLite::Statement q(**conn,
                        "SELECT short_id, from_id, body, created_at, reply_to, delivered FROM messages WHERE "
                        "short_id = ?1");
    bind_text(q, 1, short_id);
    if (!q.executeStep()) return std::optional<FoundMessage>{};
    return std::optional<FoundMessage>(FoundMessage{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                                    q.getColumn(2).getString(), q.getColumn(3).getInt64(),
                                                    opt_text(q.getColumn(4)), q.getColumn(5).getInt64() != 0});
  });
}

Result<ShortIdCounts> count_short_ids(const Path& perch) {
  return guarded([&]() -> Result<ShortIdCounts> {
    auto conn = open_existing(perch);
    if (!conn) return std::unexpected(conn.error());
    if (!*conn) return ShortIdCounts{};
    SQLite::Statement q(**conn, "SELECT COUNT(*), COUNT(short_id) FROM messages");
    q.executeStep();
    return ShortIdCounts{static_cast<std::uint64_t>(q.getColumn(0).getInt64()),
                         static_cast<std::uint64_t>(q.getColumn(1).getInt64())};
  });
}

}  // namespace qel::store::spool

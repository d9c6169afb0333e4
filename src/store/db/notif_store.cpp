/*
 * Keeps notices in a SQLite table and numbers the writes that peers have to hear of, so that a
 * peer can ask for what changed after a number. post stores a new notice and retires the one it
 * replaces, while the list, expire and dismiss calls work on the rows of one subnet, one id or one
 * key. Triggers do the numbering inside each write, and changed_since reads the rows back in that
 * order within a size budget. merge_remote takes in a peer's copy of a row. Calls that read before
 * they write, or write twice, hold one immediate transaction and roll it back on failure.
 */
#include "store/db/notif_store.hpp"

#include <algorithm>
#include <array>

#include <SQLiteCpp/Statement.h>

#include "platform/clock.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "store/perch/perch.hpp"

namespace qel::store::notif_store {

namespace {

// Columns that came later are not listed here but in kLaterColumns, so a new file and an older one
// end up with the same table. seen holds a JSON array of reader names.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS notifs (notif_id TEXT PRIMARY KEY, subnet TEXT NOT NULL, kind TEXT NOT NULL, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0, "
    "seen TEXT NOT NULL DEFAULT '[]', last_surfaced_ms INTEGER NOT NULL DEFAULT 0)";

// SQLite adds a NOT NULL column to a table only with a default; the other three may be NULL and
// read as absent. A column added here also needs its place in kColumns, kChangedSince, from_row
// and insert_row, and in both lists of the update trigger if peers keep it.
constexpr std::array<std::string_view, 4> kLaterColumns = {
    "scope TEXT NOT NULL DEFAULT 'subnet'", "coalesce_key TEXT", "expires_ms INTEGER", "to_id TEXT"};

// from_row reads by position, 0 to 12 in this order. kChangedSince spells out the same order by
// hand, with an empty text in the body's place and the change number after it as 13.
constexpr const char* kColumns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms, scope, coalesce_key, "
    "expires_ms, to_id";

// The condition is pasted into the SQL as it is, so it must be fixed text; values go in through
// its numbered parameters.
std::string select(const char* condition) { return std::string("SELECT ") + kColumns + " FROM notifs WHERE " + condition; }

// Every write to a row that peers keep, by whatever build or process, gives it the next
// number of notif_changes (AUTOINCREMENT: never one used before), so what changed after
// a number is found by the index, not by reading the store. Rows from before are
// numbered once, in the transaction that makes the table.
constexpr const char* kChanges =
    "CREATE TABLE IF NOT EXISTS notif_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, notif_id TEXT NOT NULL "
    "UNIQUE, subnet TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS notif_changes_by_subnet ON notif_changes (subnet, seq);"
    "CREATE TRIGGER IF NOT EXISTS notifs_inserted AFTER INSERT ON notifs BEGIN INSERT OR REPLACE INTO "
    "notif_changes (notif_id, subnet) VALUES (NEW.notif_id, NEW.subnet); END;"
    "INSERT OR IGNORE INTO notif_changes (notif_id, subnet) SELECT notif_id, subnet FROM notifs ORDER BY rowid;";

// Who was shown a row here and when (seen, last_surfaced_ms) is this node's own: a change
// of those alone, or a write that leaves the row as it was, is not numbered, so it never
// sends the row to a peer again. An older file's trigger numbered every update and is
// replaced at the open; an older build leaves this one in place.
constexpr const char* kUpdatedName = "notifs_updated";
// IS NOT is used because some columns may be NULL: with <> a change from NULL to a value would
// compare as NULL and go unnumbered. REPLACE drops the row's older entry, as notif_id is unique
// there: a notice numbered 4, changed when the last number is 9, becomes 10 and 4 is gone. A
// reader thus meets each notice once, at its latest change.
constexpr const char* kUpdated =
    "CREATE TRIGGER notifs_updated AFTER UPDATE OF notif_id, subnet, kind, from_id, body, created_ms, dismissed, "
    "scope, coalesce_key, expires_ms, to_id ON notifs WHEN OLD.dismissed IS NOT NEW.dismissed OR OLD.notif_id IS "
    "NOT NEW.notif_id OR OLD.subnet IS NOT NEW.subnet OR OLD.kind IS NOT NEW.kind OR OLD.from_id IS NOT NEW.from_id "
    "OR OLD.body IS NOT NEW.body OR OLD.created_ms IS NOT NEW.created_ms OR OLD.scope IS NOT NEW.scope OR "
    "OLD.coalesce_key IS NOT NEW.coalesce_key OR OLD.expires_ms IS NOT NEW.expires_ms OR OLD.to_id IS NOT "
    "NEW.to_id BEGIN INSERT OR REPLACE INTO notif_changes (notif_id, subnet) VALUES (NEW.notif_id, NEW.subnet); END";

// The body is read on its own, only for the rows whose body is wanted: a row's result
// holds every column it selects in memory.
constexpr const char* kChangedSince =
    "SELECT n.notif_id, n.subnet, n.kind, n.from_id, '', n.created_ms, n.dismissed, n.seen, "
    "n.last_surfaced_ms, n.scope, n.coalesce_key, n.expires_ms, n.to_id, c.seq FROM notif_changes c JOIN notifs n "
    "ON n.notif_id = c.notif_id WHERE c.subnet = ?1 AND c.seq > ?2 AND c.seq <= ?3 ORDER BY c.seq";

// Absent goes in as NULL and an empty text as an empty text, so the two stay apart when read back.
void bind_opt(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) q.bind(i, *v);
  else q.bind(i);
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// A column of the wrong storage class makes the row unreadable.
std::optional<NotifRow> from_row(SQLite::Statement& q) {
  auto text = [&](int i) -> std::optional<std::string> {
    auto c = q.getColumn(i);
    if (!c.isText()) return std::nullopt;
    return c.getString();
  };
  auto integer = [&](int i) -> std::optional<std::int64_t> {
    auto c = q.getColumn(i);
    if (!c.isInteger()) return std::nullopt;
    return c.getInt64();
  };
  NotifRow r;
  auto id = text(0), subnet = text(1), kind = text(2), from = text(3), body = text(4), seen = text(7);
  auto created = integer(5), dismissed = integer(6), surfaced = integer(8);
  // These nine are required. Of the later columns, scope falls back to the subnet when it is not
  // text, and expires_ms may be NULL but makes the row unreadable if it holds anything else that
  // is not an integer.
  if (!id || !subnet || !kind || !from || !body || !seen || !created || !dismissed || !surfaced) return std::nullopt;
  r.notif_id = std::move(*id);
  r.subnet = std::move(*subnet);
  r.kind = std::move(*kind);
  r.from_id = std::move(*from);
  r.body = std::move(*body);
  r.created_ms = *created;
  r.dismissed = *dismissed != 0;
  r.seen = parse_seen(*seen);
  r.last_surfaced_ms = *surfaced;
  auto scope = q.getColumn(9);
  r.scope = scope.isText() ? parse_scope(scope.getString()) : NotifScope::Subnet;
  r.coalesce_key = opt_text(q.getColumn(10));
  if (auto c = q.getColumn(11); !c.isNull()) {
    if (!c.isInteger()) return std::nullopt;
    r.expires_ms = c.getInt64();
  }
  r.to_id = opt_text(q.getColumn(12));
  return r;
}

// SQLite's SQLITE_CONSTRAINT_PRIMARYKEY: an insert under an id the table holds.
constexpr int kPrimaryKeyTaken = 1555;

// ROLLBACK after a failure inside a transaction; the rollback's own failure replaces it.
DbError rolled_back(NotifStore& s, DbError first) {
  if (auto r = exec(s.conn, "ROLLBACK"); !r) return r.error();
  return first;
}

}  // namespace

std::string_view scope_text(NotifScope s) { return s == NotifScope::Node ? "node" : "subnet"; }
// Not a strict inverse of scope_text: any text other than "node" reads as the subnet scope.
NotifScope parse_scope(std::string_view text) { return text == "node" ? NotifScope::Node : NotifScope::Subnet; }

// The set is sorted, so the same readers give the same text whatever order they came in. No
// readers give "[]", the column's default.
std::string seen_to_json(const std::set<std::string>& seen) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : seen) {
    if (!first) out += ',';
    first = false;
    proto::json::append_quoted(out, s);
  }
  return out + "]";
}

// All or nothing: one entry that is not a string empties the whole result, so a list of "a" and 1
// gives no readers, not "a" alone.
std::set<std::string> parse_seen(std::string_view text) {
  auto j = proto::json::parse_value(text);
  if (!j || proto::json::kind_of(*j) != proto::json::Kind::Array) return {};
  std::set<std::string> out;
  for (const auto& v : proto::json::items(*j)) {
    auto s = proto::json::string_of(v);
    if (!s) return {};
    out.insert(std::move(*s));
  }
  return out;
}

Result<NotifStore> open_db_at(const Path& db) {
  if (db.has_parent_path()) {
    if (auto r = make_dirs(db.parent_path()); !r) return std::unexpected(r.error());
  }
  // The order matters: numbering the existing rows reads notifs, and the update trigger names the
  // later columns and writes to notif_changes, so all of these must be there before it is defined.
  auto conn = open_store(db, [](Connection& c) -> qel::Result<void, DbError> {
    if (auto r = create_table(c, "notifs", kCreate); !r) return r;
    add_columns(c, "notifs", kLaterColumns);
    if (auto r = create_table(c, "notif_changes", kChanges); !r) return r;
    return define_trigger(c, kUpdatedName, kUpdated);
  });
  if (!conn) return std::unexpected(conn.error());
  return NotifStore{std::move(*conn)};
}

Result<NotifStore> open_db() { return open_db_at(perch::notifs_db_path()); }

bool valid_coalesce_key(std::string_view key) {
  auto colon = key.find(':');
  // There must be text on both sides of the first colon: "disk:full" passes, while "disk", ":full"
  // and "disk:" do not. The npos test has to stand beside the last one, since npos + 1 wraps to 0.
  return colon != std::string_view::npos && colon != 0 && colon + 1 != key.size();
}

Result<NotifRow> post(NotifStore& s, std::string_view prefix, epoch::EpochCounter& epoch, const NewNotif& draft) {
  // Checked before a number is drawn, so a refused draft uses none up.
  if (draft.coalesce_key && !valid_coalesce_key(*draft.coalesce_key))
    return std::unexpected(other_error(std::string(kCoalesceKeyError)));
  // Drawn outside the transaction: if the store then fails, the number is spent and the ids have a
  // gap, but it is not handed out twice by this counter.
  auto n = epoch::next(epoch);
  if (!n) return std::unexpected(io_error(n.error()));
  NotifRow row;
  row.notif_id = std::string(prefix) + ":" + std::to_string(*n);
  row.subnet = draft.subnet;
  row.kind = draft.kind;
  row.from_id = draft.from_id;
  row.to_id = draft.to_id;
  row.body = draft.body;
  row.created_ms = static_cast<std::int64_t>(platform::clock::now_ms());
  row.scope = draft.scope;
  row.coalesce_key = draft.coalesce_key;
  row.expires_ms = draft.expires_ms;

  // IMMEDIATE takes the write lock at the start, so no other writer comes between retiring the old
  // notice and storing the new one, and readers see both changes or neither.
  if (auto r = exec(s.conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  // Must run before the insert: the new row matches the same scope, subnet, kind and key and would
  // be dismissed along with the old one.
  if (row.coalesce_key) {
    auto replaced = guarded([&]() -> Result<void> {
      SQLite::Statement q(s.conn,
                          "UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND scope = ?1 AND subnet = ?2 AND "
                          "kind = ?3 AND coalesce_key = ?4");
      q.bind(1, std::string(scope_text(row.scope)));
      q.bind(2, row.subnet);
      q.bind(3, row.kind);
      q.bind(4, *row.coalesce_key);
      q.exec();
      return {};
    });
    if (!replaced) return std::unexpected(rolled_back(s, replaced.error()));
  }
  if (auto w = insert_row(s, row); !w) {
    auto e = rolled_back(s, w.error());
    // Only a taken id gets this text. If the rollback failed too, the error in hand is the
    // rollback's and keeps its own message.
    if (e.kind == DbError::Kind::Sqlite && e.extended_code == kPrimaryKeyTaken)
      e.message = "the notice number " + row.notif_id + " is already in use: the counter " + epoch.path.string() +
                  " stands behind the notices stored here, so nothing was stored";
    return std::unexpected(std::move(e));
  }
  // A COMMIT that fails can leave the transaction open, and the next BEGIN on this connection
  // would then be refused.
  if (auto r = exec(s.conn, "COMMIT"); !r) {
    (void)exec(s.conn, "ROLLBACK");
    return std::unexpected(r.error());
  }
  return row;
}

Result<NotifRow> post_unaddressed(NotifStore& s, std::string_view prefix, epoch::EpochCounter& epoch,
                                  NewNotif draft) {
  // Clears an addressee the draft may carry; the draft is a copy, so the caller's own is
  // untouched.
  draft.to_id.reset();
  return post(s, prefix, epoch, draft);
}

Result<NotifRow> post_to(NotifStore& s, std::string_view prefix, epoch::EpochCounter& epoch, NewNotif draft,
                         std::string to_id) {
  // The argument wins over whatever addressee the draft came with.
  draft.to_id = std::move(to_id);
  return post(s, prefix, epoch, draft);
}

Result<void> insert_row(NotifStore& s, const NotifRow& row) {
  // A plain INSERT, so that an id already held is an error post can recognise by its code and not
  // a silent skip. It opens no transaction of its own; post and merge_remote call it inside
  // theirs.
  return guarded([&]() -> Result<void> {
    SQLite::Statement q(s.conn,
                        "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
                        "last_surfaced_ms, scope, coalesce_key, expires_ms, to_id) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    q.bind(1, row.notif_id);
    q.bind(2, row.subnet);
    q.bind(3, row.kind);
    q.bind(4, row.from_id);
    q.bind(5, row.body);
    q.bind(6, static_cast<std::int64_t>(row.created_ms));
    q.bind(7, row.dismissed ? 1 : 0);
    q.bind(8, seen_to_json(row.seen));
    q.bind(9, static_cast<std::int64_t>(row.last_surfaced_ms));
    q.bind(10, std::string(scope_text(row.scope)));
    bind_opt(q, 11, row.coalesce_key);
    if (row.expires_ms) q.bind(12, static_cast<std::int64_t>(*row.expires_ms));
    else q.bind(12);
    bind_opt(q, 13, row.to_id);
    q.exec();
    return {};
  });
}

namespace {
std::vector<NotifRow> listed(SQLite::Statement& q) {
  std::vector<NotifRow> out;
  // An unreadable row is left out and the walk goes on, but an error of the step ends it. In both
  // cases the caller gets a shorter list and no error.
  try {
    while (q.executeStep())
      if (auto r = from_row(q)) out.push_back(std::move(*r));
  } catch (const std::exception&) {
    // What was read so far stands.
  }
  return out;
}
}  // namespace

Result<std::vector<NotifRow>> list_active(NotifStore& s, std::string_view subnet) {
  return guarded([&]() -> Result<std::vector<NotifRow>> {
    // Ties in time are broken by the id as text, so an id ending in :10 comes before one ending in
    // :9. Being past its time does not hide a row here: it stays listed until expire has dismissed
    // it.
    SQLite::Statement q(s.conn, select("subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC"));
    q.bind(1, std::string(subnet));
    return listed(q);
  });
}

Result<std::vector<NotifRow>> list_active_from(NotifStore& s, std::string_view subnet, std::string_view from_id) {
  return guarded([&]() -> Result<std::vector<NotifRow>> {
    SQLite::Statement q(s.conn, select("subnet = ?1 AND dismissed = 0 AND from_id = ?2 ORDER BY created_ms ASC, "
                                       "notif_id ASC"));
    q.bind(1, std::string(subnet));
    q.bind(2, std::string(from_id));
    return listed(q);
  });
}

Result<std::vector<NotifRow>> list_all(NotifStore& s, std::string_view subnet) {
  return guarded([&]() -> Result<std::vector<NotifRow>> {
    // No test of dismissed, so retired notices are listed too.
    SQLite::Statement q(s.conn, select("subnet = ?1 ORDER BY created_ms ASC, notif_id ASC"));
    q.bind(1, std::string(subnet));
    return listed(q);
  });
}

Result<Changes> changed_since(NotifStore& s, std::string_view subnet, std::int64_t after, std::size_t budget,
                              const BodyWanted& wanted, std::int64_t through) {
  // after is exclusive and through inclusive: 5 and 9 give the changes 6 to 9. Bodies come from a
  // second statement, so a body the caller does not want is never loaded.
  return guarded([&]() -> Result<Changes> {
    SQLite::Statement q(s.conn, kChangedSince);
    SQLite::Statement body(s.conn, "SELECT body FROM notifs WHERE notif_id = ?1");
    q.bind(1, std::string(subnet));
    q.bind(2, static_cast<std::int64_t>(after));
    q.bind(3, static_cast<std::int64_t>(through));
    Changes out;
    // With nothing to read the caller gets its own mark back and can store it as it is.
    out.upto = after;
    std::size_t taken = 0;
    try {
      while (q.executeStep()) {
        // Moved on before the row is judged, so a row that is passed over does not hold up the
        // next call.
        out.upto = q.getColumn(13).getInt64();
        ++out.read;
        // An unreadable row is passed over like any other: its next write numbers it again.
        auto r = from_row(q);
        if (!r) continue;
        // An empty wanted function means every body is wanted. When it is asked, the row's body is
        // still empty, so it can judge by the other fields only.
        const bool bodiless = wanted && !wanted(*r);
        if (!bodiless) {
          body.reset();
          body.bind(1, r->notif_id);
          if (!body.executeStep() || !body.getColumn(0).isText()) continue;
          r->body = body.getColumn(0).getString();
          // Lets go of the body the statement still holds before the next row is read.
          body.reset();
        }
        // A rough size, not an exact one: a body of 1000 bytes seen by two readers counts as 1000
        // + 128 + 256 = 1384.
        taken += r->body.size() + r->seen.size() * 64 + 256;
        out.rows.push_back(std::move(*r));
        // Kept in step with rows, one flag for each, so that a body left out can be told from one
        // that is empty.
        out.bodiless.push_back(bodiless);
        // Tested after the row is added, so a row larger than the whole budget still goes out and
        // each call makes progress. more can be true when this was the last row; the next call
        // then finds nothing.
        if (taken >= budget) {
          out.more = true;
          break;
        }
      }
    } catch (const std::exception&) {
      // What was read so far stands; the rest is read next time.
      out.more = false;
    }
    return out;
  });
}

Result<std::int64_t> last_write(NotifStore& s) {
  return guarded([&]() -> Result<std::int64_t> {
    // MAX over an empty table is NULL; COALESCE turns it into 0, which as a mark comes before
    // every change.
    SQLite::Statement q(s.conn, "SELECT COALESCE(MAX(seq), 0) FROM notif_changes");
    if (!q.executeStep()) return std::int64_t{0};
    return q.getColumn(0).getInt64();
  });
}

Result<std::int64_t> last_write_before(NotifStore& s, std::int64_t since_ms, std::int64_t within) {
  return guarded([&]() -> Result<std::int64_t> {
    SQLite::Statement top(s.conn, "SELECT COALESCE(MAX(seq), 0) FROM notif_changes");
    const std::int64_t last = top.executeStep() ? top.getColumn(0).getInt64() : 0;
    SQLite::Statement q(s.conn,
                        "SELECT MIN(c.seq) FROM notif_changes c JOIN notifs n ON n.notif_id = c.notif_id WHERE c.seq > "
                        "?1 AND n.created_ms >= ?2");
    // Only the last within numbers are looked at, which bounds the work on a long history. A
    // within greater than last gives a negative bound and takes in all of them.
    q.bind(1, last - within);
    q.bind(2, since_ms);
    if (!q.executeStep() || q.getColumn(0).isNull()) return last;
    // One less than the first recent change, because changed_since starts after its mark. With
    // last 1000 and within 100, the numbers from 901 on are searched; if 950 is the lowest with a
    // recent created_ms, the answer is 949. With none, it is last, and nothing older is sent.
    return q.getColumn(0).getInt64() - 1;
  });
}

Result<std::optional<NotifRow>> get(NotifStore& s, std::string_view notif_id) {
  return guarded([&]() -> Result<std::optional<NotifRow>> {
    SQLite::Statement q(s.conn, select("notif_id = ?1"));
    q.bind(1, std::string(notif_id));
    if (!q.executeStep()) return std::optional<NotifRow>{};
    // A row that is there but unreadable gives an empty optional, just as an unknown id does.
    return from_row(q);
  });
}

Result<std::optional<bool>> dismissed_of(NotifStore& s, std::string_view notif_id) {
  // Three answers: no such row, active, or dismissed. Only the flag is read, so this also works
  // for a row from_row would reject.
  return guarded([&]() -> Result<std::optional<bool>> {
    SQLite::Statement q(s.conn, "SELECT dismissed FROM notifs WHERE notif_id = ?1");
    q.bind(1, std::string(notif_id));
    if (!q.executeStep()) return std::optional<bool>{};
    return std::optional<bool>(q.getColumn(0).getInt() != 0);
  });
}

Result<std::uint64_t> expire(NotifStore& s, std::string_view subnet, std::int64_t now_ms) {
  return guarded([&]() -> Result<std::uint64_t> {
    // A notice expires at its exact time, since the comparison includes now_ms; one without a time
    // never does. The rows are kept and only flagged, and the trigger numbers the change, so peers
    // hear of it.
    SQLite::Statement q(s.conn,
                        "UPDATE notifs SET dismissed = 1 WHERE subnet = ?1 AND dismissed = 0 AND expires_ms IS NOT "
                        "NULL AND expires_ms <= ?2");
    q.bind(1, std::string(subnet));
    q.bind(2, static_cast<std::int64_t>(now_ms));
    // SQLite counts the rows the statement itself changed and not those its triggers wrote, so
    // this is the number of notices.
    return static_cast<std::uint64_t>(q.exec());
  });
}

Result<bool> touch_surfaced(NotifStore& s, std::string_view notif_id, std::int64_t at_ms) {
  return guarded([&]() -> Result<bool> {
    // The time only moves forward: an equal or older one changes nothing and gives false, as does
    // an unknown id.
    SQLite::Statement q(s.conn, "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2");
    q.bind(1, std::string(notif_id));
    q.bind(2, static_cast<std::int64_t>(at_ms));
    return q.exec() > 0;
  });
}

Result<bool> mark_seen(NotifStore& s, std::string_view notif_id, std::string_view reader) {
  // The list of readers is read, extended and written back as one text, so the write lock is
  // needed from the read on; otherwise two readers marking at once could lose one of the names.
  if (auto r = exec(s.conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto row = get(s, notif_id);
  if (!row) return std::unexpected(rolled_back(s, row.error()));
  bool added = false;
  // An unknown id and a reader already listed both write nothing and give false; the transaction
  // is still closed by the COMMIT below.
  if (*row && !(*row)->seen.contains(std::string(reader))) {
    auto seen = (*row)->seen;
    seen.insert(std::string(reader));
    auto w = guarded([&]() -> Result<void> {
      SQLite::Statement q(s.conn, "UPDATE notifs SET seen = ?2 WHERE notif_id = ?1");
      q.bind(1, std::string(notif_id));
      q.bind(2, seen_to_json(seen));
      q.exec();
      return {};
    });
    if (!w) return std::unexpected(rolled_back(s, w.error()));
    added = true;
  }
  if (auto r = exec(s.conn, "COMMIT"); !r) {
    // Leave the connection usable for the next call.
    (void)exec(s.conn, "ROLLBACK");
    return std::unexpected(r.error());
  }
  return added;
}

Result<bool> dismiss(NotifStore& s, std::string_view notif_id) {
  return guarded([&]() -> Result<bool> {
    // The test of dismissed makes the answer true only for the call that changed the row; a repeat
    // gives false and writes nothing.
    SQLite::Statement q(s.conn, "UPDATE notifs SET dismissed = 1 WHERE notif_id = ?1 AND dismissed = 0");
    q.bind(1, std::string(notif_id));
    return q.exec() > 0;
  });
}

Result<std::uint64_t> dismiss_coalesced(NotifStore& s, std::string_view subnet, std::string_view key) {
  return guarded([&]() -> Result<std::uint64_t> {
    // Wider than the replacement in post: kind and scope are not compared, so all active notices
    // of the subnet under this key go.
    SQLite::Statement q(s.conn,
                        "UPDATE notifs SET dismissed = 1 WHERE subnet = ?1 AND dismissed = 0 AND coalesce_key = ?2");
    q.bind(1, std::string(subnet));
    q.bind(2, std::string(key));
    return static_cast<std::uint64_t>(q.exec());
  });
}

Result<std::uint64_t> dismiss_update_prompts(NotifStore& s) {
  return guarded([&]() -> Result<std::uint64_t> {
    // Covers every subnet. Prompts that carry a coalesce_key are left alone.
    SQLite::Statement q(s.conn,
                        "UPDATE notifs SET dismissed = 1 WHERE dismissed = 0 AND from_id = 'qel-update' AND "
                        "(kind = 'consent' OR kind = 'rollback') AND coalesce_key IS NULL");
    return static_cast<std::uint64_t>(q.exec());
  });
}

Result<MergeOutcome> merge_remote(NotifStore& s, const NotifRow& peer) {
  // Taken before the read, so the local row cannot change between comparing it and writing the
  // merged one.
  if (auto r = exec(s.conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto local = get(s, peer.notif_id);
  if (!local) return std::unexpected(rolled_back(s, local.error()));
  MergeOutcome outcome = MergeOutcome::Unchanged;
  if (!*local) {
    // A row not known here goes in as the peer has it, readers and dismissal included, and the
    // insert trigger gives it a number of this store.
    if (auto w = insert_row(s, peer); !w) return std::unexpected(rolled_back(s, w.error()));
    outcome = MergeOutcome::Inserted;
  } else {
    const NotifRow& mine = **local;
    // Readers are joined, a dismissal on either side stands, and the later time wins. Mine seen by
    // a at 50 and a dismissed copy seen by b at 40 give a dismissed row seen by a and b at 50.
    // These rules give the same result in either order and when repeated; the other columns stay
    // as they are here.
    auto seen = mine.seen;
    seen.insert(peer.seen.begin(), peer.seen.end());
    const bool dismissed = mine.dismissed || peer.dismissed;
    const auto surfaced = std::max(mine.last_surfaced_ms, peer.last_surfaced_ms);
    // Comparing the sizes is enough for seen, because a union can only grow. When nothing differs
    // there is no write and the outcome stays Unchanged.
    if (dismissed != mine.dismissed || surfaced != mine.last_surfaced_ms || seen.size() != mine.seen.size()) {
      auto w = guarded([&]() -> Result<void> {
        SQLite::Statement q(s.conn,
                            "UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4 WHERE notif_id = ?1");
        q.bind(1, peer.notif_id);
        q.bind(2, dismissed ? 1 : 0);
        q.bind(3, seen_to_json(seen));
        q.bind(4, static_cast<std::int64_t>(surfaced));
        q.exec();
        return {};
      });
      if (!w) return std::unexpected(rolled_back(s, w.error()));
      // Also reported when only readers or the time changed, which the update trigger does not
      // number, so such a merge is not passed on to peers again.
      outcome = MergeOutcome::Updated;
    }
  }
  if (auto r = exec(s.conn, "COMMIT"); !r) {
    (void)exec(s.conn, "ROLLBACK");
    return std::unexpected(r.error());
  }
  return outcome;
}

}  // namespace qel::store::notif_store

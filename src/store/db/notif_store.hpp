// The node's notification store: identity/notifs.db, every notification this node
// knows of (its own and those peers shared), never deleted, only dismissed. Each row
// keeps the readers already shown it and when it was last surfaced, both of which
// only ever move forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "store/db/sqlite_conn.hpp"
#include "store/trust/epoch.hpp"

namespace qel::store {

enum class NotifScope : std::uint8_t { Subnet, Node };

struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::optional<std::string> to_id;
  std::string body;
  std::int64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // byte order
  std::int64_t last_surfaced_ms = 0;
  NotifScope scope = NotifScope::Subnet;
  std::optional<std::string> coalesce_key;
  std::optional<std::int64_t> expires_ms;
  bool operator==(const NotifRow&) const = default;
};

}  // namespace qel::store

namespace qel::store::notif_store {

using Path = std::filesystem::path;
template <class T>
using Result = qel::Result<T, DbError>;

// One open connection; one thread uses it at a time.
struct NotifStore {
  Connection conn;
};

// "subnet" or "node"; on read exactly "node" is node, anything else subnet.
std::string_view scope_text(NotifScope s);
NotifScope parse_scope(std::string_view text);

// Compact JSON array of the readers in byte order; text that is not a JSON array of
// strings reads as the empty set.
std::string seen_to_json(const std::set<std::string>& seen);
std::set<std::string> parse_seen(std::string_view text);

// Creates the directory, opens, tunes, creates the table and adds the later columns.
Result<NotifStore> open_db_at(const Path& db);
// The node's store at identity/notifs.db.
Result<NotifStore> open_db();

inline constexpr std::string_view kCoalesceKeyError =
    "coalesce key must be namespaced as <owner>:<key> (both sides non-empty)";
// A first ':' with something on both sides of it.
bool valid_coalesce_key(std::string_view key);

struct NewNotif {
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  NotifScope scope = NotifScope::Subnet;
  std::optional<std::string> coalesce_key;
  std::optional<std::int64_t> expires_ms;
  std::optional<std::string> to_id;
};
// Numbers a new row "<prefix>:<next epoch>" (drawn under the counter's lock, so posts at
// the same moment each have their own; written before anything else and advanced
// whatever follows), then in one immediate transaction dismisses the undismissed rows it
// replaces (same scope, subnet, kind and coalesce key) and inserts it, created now,
// unseen and never surfaced. A number a stored row has already (a counter set back)
// fails in words that say so, and nothing is stored.
Result<NotifRow> post(NotifStore& s, std::string_view prefix, epoch::EpochCounter& epoch, const NewNotif& draft);
Result<NotifRow> post_unaddressed(NotifStore& s, std::string_view prefix, epoch::EpochCounter& epoch,
                                  NewNotif draft);
Result<NotifRow> post_to(NotifStore& s, std::string_view prefix, epoch::EpochCounter& epoch, NewNotif draft,
                         std::string to_id);

// Inserts the row as it is; an existing id is SQLite's constraint error.
Result<void> insert_row(NotifStore& s, const NotifRow& row);
// Undismissed rows of a subnet, oldest first (then by id text). Unreadable rows are
// skipped; a stepping failure ends the list with what was read.
Result<std::vector<NotifRow>> list_active(NotifStore& s, std::string_view subnet);
// list_active's rows from one sender alone: the others' bodies are never read.
Result<std::vector<NotifRow>> list_active_from(NotifStore& s, std::string_view subnet, std::string_view from_id);
// Every row of a subnet, dismissed ones included, in the same order and with the same
// tolerance as list_active.
Result<std::vector<NotifRow>> list_all(NotifStore& s, std::string_view subnet);

// Each write to a row that changes what peers keep of it (anything but `seen` and
// `last_surfaced_ms`, which are this node's own) numbers it anew, above every number
// given before: the rows of a subnet so written after number `after` (0: every row),
// each once as it is now, in the order of their last such writes. Reading stops once the rows taken hold about `budget`
// bytes (at least one row is taken); `more` then says there may be others. `upto` is the
// number of the last row read, to be handed back as `after`; unreadable rows are passed
// over. A stepping failure ends the read with what was read. With `wanted`, a row's body
// is read only when `wanted` says so of the row without it: the others come with an
// empty body, `bodiless` true, and count little toward the budget. Rows whose last such
// write is numbered past `through` are not read.
struct Changes {
  std::vector<NotifRow> rows;
  std::vector<bool> bodiless;  // by row
  std::int64_t upto = 0;
  std::size_t read = 0;  // rows stepped over, unreadable ones too
  bool more = false;
};
using BodyWanted = std::function<bool(const NotifRow& without_body)>;
Result<Changes> changed_since(NotifStore& s, std::string_view subnet, std::int64_t after, std::size_t budget,
                              const BodyWanted& wanted = {},
                              std::int64_t through = std::numeric_limits<std::int64_t>::max());
// The number of the store's last write (0 when it has no rows), one count across its
// subnets: changed_since after it reads nothing of any subnet until the next write.
Result<std::int64_t> last_write(NotifStore& s);
// The number of the last write before the first of the store's last `within` writes whose
// row was created at or after `since_ms`; the last write when none was.
Result<std::int64_t> last_write_before(NotifStore& s, std::int64_t since_ms, std::int64_t within);
Result<std::optional<NotifRow>> get(NotifStore& s, std::string_view notif_id);
// Whether the row is here dismissed, without reading its body; none when it is not here.
Result<std::optional<bool>> dismissed_of(NotifStore& s, std::string_view notif_id);
// Dismisses the subnet's undismissed rows whose expiry is at or before now.
Result<std::uint64_t> expire(NotifStore& s, std::string_view subnet, std::int64_t now_ms);
// Raises last_surfaced_ms; never lowers it.
Result<bool> touch_surfaced(NotifStore& s, std::string_view notif_id, std::int64_t at_ms);
// Adds the reader to the seen set; false when there is no row or it was already there.
Result<bool> mark_seen(NotifStore& s, std::string_view notif_id, std::string_view reader);

// Dismisses one undismissed row; false when there is none by that id or it already was.
Result<bool> dismiss(NotifStore& s, std::string_view notif_id);
// Dismisses the subnet's undismissed rows with that coalesce key, of any scope or kind.
Result<std::uint64_t> dismiss_coalesced(NotifStore& s, std::string_view subnet, std::string_view key);

// Dismisses every undismissed consent or rollback notice from "qel-update" that an
// earlier build left (no coalesce key), in any subnet: the number of rows dismissed.
// Today's update notices carry their key and are superseded by it instead.
Result<std::uint64_t> dismiss_update_prompts(NotifStore& s);

enum class MergeOutcome : std::uint8_t { Inserted, Updated, Unchanged };
// A peer's copy of a row, in one immediate transaction: a new id is stored as received;
// a known one takes the peer's dismissal, the union of the readers and the later
// surfacing time, and is written only when that changes something. Nothing else of a
// stored row changes, and a dismissal is never taken back.
Result<MergeOutcome> merge_remote(NotifStore& s, const NotifRow& peer);

}  // namespace qel::store::notif_store

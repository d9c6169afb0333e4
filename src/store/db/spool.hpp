// The per-endpoint message spool: spool.db in the endpoint's perch directory. Holds
// messages waiting for a delivery leg, delivered ones as history with the stamp of
// whoever took them, and the cross-node operation ids already delivered or spooled.
// Every operation opens its own connection and closes it before it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "store/db/sqlite_conn.hpp"

namespace qel::store::spool {

using Path = std::filesystem::path;
template <class T>
using Result = qel::Result<T, DbError>;

inline constexpr std::string_view kWindowDefault = "default";
inline constexpr std::string_view kWindowIdleOnly = "idle_only";
inline constexpr std::string_view kWindowActiveOnly = "active_only";
inline constexpr std::string_view kChannelAny = "any";

// The delivery leg that takes messages, stored in taken_leg as its text.
enum class TakenLeg : std::uint8_t { RelayBacklog, HookPoll, IdleInject, NativeInject, Psyche };
std::string_view leg_text(TakenLeg leg);

// The stamp a delivery leg writes into the rows it takes.
struct SpoolTaker {
  TakenLeg leg = TakenLeg::RelayBacklog;
  std::optional<std::string> sid;
  std::optional<std::uint32_t> pid;
  std::uint64_t at_ms = 0;
};

// A stamp with at_ms read from the clock now; build it just before the take.
SpoolTaker taker_stamp(TakenLeg leg, std::optional<std::string> sid, std::optional<std::uint32_t> pid);

// Opens or creates spool.db (and the perch directory) and brings its schema current.
Result<Connection> open(const Path& perch);

// open, only when spool.db is there; nothing when it plainly is not.
Result<std::optional<Connection>> open_existing(const Path& perch);

// Inserts one waiting row on an open connection.
Result<void> insert(Connection& conn, std::string_view sender, std::string_view body, std::string_view window,
                    std::string_view channel, bool ephemeral);

// Inserts and then touches the drain-hint sentinel. Success means the row is committed.
Result<void> enqueue(const Path& perch, std::string_view sender, std::string_view body);
Result<void> enqueue_active_only(const Path& perch, std::string_view sender, std::string_view body);
Result<void> enqueue_with(const Path& perch, std::string_view sender, std::string_view body, std::string_view window,
                          std::string_view channel, bool ephemeral);
// enqueue_with on a connection `open` gave for `perch`; the connection is closed after.
Result<void> enqueue_on(Connection&& conn, const Path& perch, std::string_view sender, std::string_view body,
                        std::string_view window, std::string_view channel, bool ephemeral);

// Records the operation id and inserts the message in one transaction; false when the
// id was already recorded (a duplicate: nothing inserted).
Result<bool> enqueue_wan_once(const Path& perch, std::string_view sender, std::string_view body,
                              std::string_view op_id);
Result<bool> wan_seen(const Path& perch, std::string_view op_id);
// True when the id was new; an existing record keeps its time.
Result<bool> record_wan_seen(const Path& perch, std::string_view op_id);

// Creates or truncates .has-messages. A failure is reported on standard error once per
// perch directory per process and never reaches the caller.
void touch_sentinel(const Path& perch);

// --- taking and accounting ---

struct TakenMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  bool operator==(const TakenMessage&) const = default;
};

struct InboxMessage {
  std::string from_id;
  std::string body;
  bool operator==(const InboxMessage&) const = default;
};

struct WaitingMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const WaitingMessage&) const = default;
};

struct AuditRow {
  std::int64_t id = 0;
  std::string from_id;
  bool delivered = false;
  std::optional<std::string> taken_leg;
  std::optional<std::string> taken_sid;
  std::optional<std::int64_t> taken_pid;
  std::optional<std::int64_t> taken_at_ms;
  bool operator==(const AuditRow&) const = default;
};

struct FoundMessage {
  std::string short_id;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::optional<std::string> reply_to;
  bool delivered = false;
};

struct ShortIdCounts {
  std::uint64_t rows = 0;
  std::uint64_t short_ids = 0;
};

// --- messages a live listener took ---
// A listener whose answer may come too late for its sender records the message it
// handed on before it answers. The sender, not hearing the answer, spools its copy:
// a copy spooled after the record is stored as delivered, one spooled before it is
// marked delivered by it. A record is kept for kLiveTakenKeepMs, far longer than a
// sender takes to spool. Only a text that carries a msg-id is recorded: without one,
// two messages of the same text could not be told apart.
inline constexpr std::uint64_t kLiveTakenKeepMs = 10ull * 60ull * 1000ull;
// The key a recorded message is known by; none without a msg-id.
std::optional<std::string> live_take_key(std::string_view sender, std::string_view body);
// Nothing for a text without a msg-id.
Result<void> record_live_taken(const Path& perch, std::string_view sender, std::string_view body);
// A listener's record of what it takes, on one connection to its perch's spool kept
// between takes, so that a take costs its statements only. A take that fails to be
// written drops the connection; the next one opens the store again.
class TakeLog {
 public:
  explicit TakeLog(Path perch);
  ~TakeLog();
  TakeLog(TakeLog&&) noexcept;
  TakeLog& operator=(TakeLog&&) noexcept;
  // record_live_taken on the kept connection.
  Result<void> record(std::string_view sender, std::string_view body);
  // confirm_taken of one claimed row on the kept connection.
  Result<void> confirm(std::int64_t row);

 private:
  Result<void> hold();
  struct Held;
  Path perch_;
  std::unique_ptr<Held> held_;
};
// Whether a listener recorded this message as taken; false for a text without a msg-id.
Result<bool> was_taken_live(const Path& perch, std::string_view sender, std::string_view body);
// Of `rows`, the ids of those whose message a listener recorded as taken (copies that
// were claimed while the record was made, then put back).
Result<std::vector<std::int64_t>> taken_live(const Path& perch, std::span<const TakenMessage> rows);

// Deletes expired rows (ttl_seconds > 0 and created_at + ttl_seconds before now).
Result<void> purge_expired(Connection& conn);

// The common body of the takes: `select_sql` returns id, from_id, body of waiting rows;
// every selected row is marked delivered (and stamped when a taker is given) in one
// immediate transaction, or none is.
Result<std::vector<TakenMessage>> take(Connection& conn, const char* select_sql, const SpoolTaker* taker);

// Waiting rows that are not deferred ("default" and "idle_only"), oldest first.
Result<std::vector<InboxMessage>> drain_inbox(const Path& perch, const SpoolTaker& taker);
// Window "default" only; with `include_active_only` every window but "idle_only".
Result<std::vector<InboxMessage>> take_for_poll(const Path& perch, bool include_active_only,
                                                const SpoolTaker& taker);
Result<std::vector<TakenMessage>> take_ready(const Path& perch, const SpoolTaker& taker);
// The oldest waiting row of any window, taken without a stamp.
Result<std::optional<TakenMessage>> take_first(const Path& perch);

// A take in two steps, for a leg that may die while it hands the rows on: the rows are
// claimed (they read as delivered, stamped with the taker, whose pid is required) and
// become delivered only by confirm_taken. A claim whose taker died, or whose pid now
// names a process started after the claim, is put back by the next take of any leg.
Result<std::vector<TakenMessage>> claim_inbox(const Path& perch, const SpoolTaker& taker);
Result<void> confirm_taken(const Path& perch, std::span<const std::int64_t> ids);

// Puts rows back to waiting and clears their stamps. An empty list opens nothing.
Result<void> untake(const Path& perch, std::span<const std::int64_t> ids);
// Marks rows delivered, leaving their stamps as they are. An empty list opens nothing.
Result<void> mark_delivered(const Path& perch, std::span<const std::int64_t> ids);

Result<std::vector<WaitingMessage>> list_undelivered(const Path& perch);
// True when a waiting row with that id had its body replaced.
Result<bool> rewrite_body(const Path& perch, std::int64_t id, std::string_view body);
Result<std::uint64_t> pending_count(const Path& perch);
Result<std::uint64_t> ready_count(const Path& perch);
Result<std::uint64_t> drop_from_sender(const Path& perch, std::string_view sender);
Result<std::uint64_t> drop_ephemeral(const Path& perch);
Result<std::vector<AuditRow>> audit_rows(const Path& perch);

// Short-id probes: a perch without spool.db holds nothing, and nothing is created.
Result<std::optional<FoundMessage>> find_by_short_id(const Path& perch, std::string_view short_id);
Result<ShortIdCounts> count_short_ids(const Path& perch);

}  // namespace qel::store::spool

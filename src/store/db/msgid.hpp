// Message short ids: base32 texts drawn from a digest of each sent message, kept in the
// node-wide index messages/index.db, and resolved back to the message through the
// owner's spool or io-events log.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/event.hpp"
#include "store/db/sqlite_conn.hpp"
#include "store/iolog/iolog.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store::msgid {

using Path = std::filesystem::path;
using Digest = std::array<std::uint8_t, 32>;
template <class T>
using Result = qel::Result<T, DbError>;
// What the callers print: an I/O-class error carrying the store error's text.
template <class T>
using TextResult = qel::Result<T, platform::IoError>;

inline constexpr std::size_t kMinLength = 8;
inline constexpr std::size_t kMaxLength = 52;
inline constexpr std::string_view kExhausted = "message short-ID space exhausted";

struct MessageIdRow {
  std::string short_id;
  std::string owner;
  std::string from_id;
  std::int64_t created_at = 0;
  std::optional<std::string> reply_to;
  bool operator==(const MessageIdRow&) const = default;
};

// One attachment link of a message.
struct AttachmentRef {
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;
  bool operator==(const AttachmentRef&) const = default;
  static const proto::json::RecordDef<AttachmentRef>& json_def();
};

struct ResolvedMessage {
  std::string short_id;
  std::string owner;
  std::string from_id;
  std::int64_t created_at = 0;
  std::optional<std::string> reply_to;
  std::string body;
  std::vector<AttachmentRef> attachments;
  std::string source;  // "spool" or "io-log"
  // The io-log keeps only the first bytes of a long text: set when the body is such a
  // cut copy, with how long the whole message was (its body's own bytes) when its row
  // says so.
  bool cut = false;
  std::optional<std::uint64_t> whole_bytes;
};

struct MissReport {
  std::string short_id;
  std::optional<std::string> owner;
  std::uint64_t indexed_ids = 0;
  std::uint64_t spool_rows = 0;
  std::uint64_t spool_short_ids = 0;
  std::uint64_t iolog_rows = 0;
  std::uint64_t iolog_msg_ids = 0;
  bool operator==(const MissReport&) const = default;
};

using ShortIdResolution = std::variant<ResolvedMessage, MissReport>;

struct SentRow {
  std::string perch;  // the perch directory's name
  std::string peer;   // empty when the row names none
  std::string payload;
  bool truncated = false;
  std::optional<std::uint64_t> whole_bytes;
  bool operator==(const SentRow&) const = default;
};

// 8 to 52 characters, each from the upper-case base32 alphabet.
bool is_valid_short_id(std::string_view text);
// The first `length` characters (clamped to 1..52) of the digest's base32 text.
std::string encode_short_id(const Digest& digest, std::size_t length);
// SHA-256 over be64(len from), from, be64(len body), body, be64(created_at), be64(counter).
Digest short_id_digest(std::string_view from_id, std::string_view body, std::int64_t created_at,
                       std::uint64_t counter);

// Opens (creating the parent directory and the table when missing) the index at `db`.
Result<Connection> open_index(const Path& db);
// Inserts the message under the shortest free id and returns it.
Result<std::string> insert_unique(Connection& conn, std::string_view owner, std::string_view from_id,
                                  std::string_view body, std::int64_t created_at,
                                  std::optional<std::string_view> reply_to);
Result<std::optional<MessageIdRow>> lookup_row(Connection& conn, std::string_view short_id);

// The index of a state home: <home>/messages/index.db.
Path index_path(const Path& home);
TextResult<std::string> assign(const Path& home, std::string_view owner, std::string_view from_id,
                               std::string_view body, std::int64_t created_at,
                               std::optional<std::string_view> reply_to);
// Files a short id another node drew (a message that arrived from there) under `row`:
// true when the row went in, false when the id already had one here.
TextResult<bool> record(const Path& home, const MessageIdRow& row);
// A missing index reads as empty and is not created.
TextResult<std::optional<MessageIdRow>> lookup(const Path& home, std::string_view short_id);
TextResult<std::uint64_t> count_rows(const Path& home);
// Walks the index row, the owner's spool, then the owner's io-events log. The id's
// form is not checked here.
TextResult<ShortIdResolution> resolve(const Path& home, std::string_view short_id);

// An EVENT text read; for one the io-log cut short, its opening tag read alone, the
// attributes whole and the body empty. None for any other text.
std::optional<proto::event::ParsedEvent> parse_event_or_head(std::string_view text);

// The attachment list an EVENT text (or the head of a cut one) carries in its
// "attachments" attribute; empty on anything unreadable.
std::vector<AttachmentRef> attachments_of(std::string_view text);

// The newest MSG_OUT row with that msg-id among the newest 512 io-events rows of each
// perch; nothing when none has one.
std::optional<SentRow> find_sent_row(const Path& home, std::string_view msg_id);
// What this node's command line sends as no endpoint of its own (a person at the
// prompt, or a sender named by --from) has no perch to keep its copy in: its MSG_OUT
// rows go to an io-events log of their own beside the index, <home>/messages/sent.
Path command_line_sent_dir(const Path& home);
// The newest MSG_OUT row with that msg-id in that log; nothing when it holds none.
std::optional<IoLogRow> find_command_line_sent(const Path& home, std::string_view msg_id);
// True when the sent row went to `peer` as a user message whose body names `path`.
bool sent_row_mentions(std::optional<std::string_view> msg_id, const std::optional<SentRow>& row,
                       std::string_view peer, std::string_view path);

// The miss as printed: one line without an owner, three with one (no final line feed).
std::string display(const MissReport& miss);

}  // namespace qel::store::msgid

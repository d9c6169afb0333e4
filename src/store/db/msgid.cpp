/*
 * Draws short ids for messages, files them in one SQLite index, and finds a message again from its
 * id. A send goes through assign, which hashes the message and claims the shortest free prefix; a
 * message drawn elsewhere goes through record, which takes its id as given. In resolve the index
 * row comes first, because its owner names the perch whose spool and then io-log are searched, and
 * a miss reports what was counted on the way. The functions that take a home open their own
 * connection for the call and turn store errors into printable ones. A second group reads MSG_OUT
 * rows straight from the io-logs, without the index.
 */
#include "store/db/msgid.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include "crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "proto/base32.hpp"
#include "proto/event.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"

namespace qel::store::msgid {

namespace {

// The primary key on short_id is what makes an id unique: insert_unique and record both use INSERT
// OR IGNORE and learn from the number of changed rows whether the id was free.
constexpr const char* kCreateIndex =
    "CREATE TABLE IF NOT EXISTS message_ids (short_id TEXT PRIMARY KEY, owner TEXT NOT NULL, "
    "from_id TEXT NOT NULL, created_at INTEGER NOT NULL, reply_to TEXT)";

// How far back find_sent_row looks in each perch's log, counted in sequence numbers from the
// newest.
constexpr std::size_t kSentRowWindow = 512;

// Only the message text survives; the store error's kind and codes are dropped here.
platform::IoError as_text(const DbError& e) { return platform::io_error(platform::IoKind::Other, e.message); }

// True when the file's metadata can be read; a missing index reads as empty.
bool reachable(const Path& file) {
  // Any failure of stat counts as not there, not only a missing file, so a directory that may not
  // be entered also reads as an empty index.
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

// An owner is joined below vunery only when it stays one plain component there.
bool joinable_owner(std::string_view owner) {
  // A slash or backslash would add components, the two dot names would step out of or stay in the
  // directory itself, and a NUL would end the path early at the system call. The owner "a/b" is
  // refused, "a.b" passes.
  return !owner.empty() && owner != "." && owner != ".." && owner.find('/') == std::string_view::npos &&
         owner.find('\\') == std::string_view::npos && owner.find('\0') == std::string_view::npos;
}

// Sorted names of the directories in `dir` (symbolic links are not followed); none
// when it cannot be listed.
std::optional<std::vector<std::string>> child_dirs(const Path& dir) {
  // Only a failure to open the directory gives none. An error further on ends the walk, and the
  // names gathered until then are returned, sorted.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // An entry whose status cannot be read has another type than directory, so it is left out
    // without ending the walk.
    if (it->symlink_status(tec).type() == std::filesystem::file_type::directory) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const proto::json::RecordDef<AttachmentRef>& AttachmentRef::json_def() {
  using proto::json::field;
  static const proto::json::RecordDef<AttachmentRef> d{"AttachmentRef",
                                                       {
                                                           field("name", &AttachmentRef::name),
                                                           field("url", &AttachmentRef::url),
                                                           field("bytes", &AttachmentRef::bytes),
                                                       }};
  return d;
}

bool is_valid_short_id(std::string_view text) {
  // Every accepted byte is ASCII, so bytes and characters count alike here.
  if (text.size() < kMinLength || text.size() > kMaxLength) return false;
  // Membership in the alphabet is tested byte by byte with no case folding, so a lower-case id is
  // refused, not converted.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return proto::base32::kAlphabet.find(c) != std::string_view::npos; });
}

std::string encode_short_id(const Digest& digest, std::size_t length) {
  // 52 characters cover the whole digest: 51 hold 255 bits and the last one holds the remaining
  // bit. A greater length would index past the 32 bytes, hence the clamp.
  std::size_t n = std::clamp<std::size_t>(length, 1, kMaxLength);
  std::string out(n, 'A');
  for (std::size_t i = 0; i < n; ++i) {
    // Character i takes the five bits from bit 5*i on, read through a 16-bit window of two bytes.
    // For i = 1 the bit is 5 and the shift 11 - 5 = 6, which gives the last three bits of byte 0
    // and the first two of byte 1. For i = 51 the bit is 255, there is no next byte, and the one
    // bit left is followed by four zeros.
    std::size_t bit = 5 * i;
    std::size_t at = bit / 8;
    unsigned hi = digest[at];
    unsigned lo = at + 1 < digest.size() ? digest[at + 1] : 0;
    unsigned word = (hi << 8) | lo;
    out[i] = proto::base32::kAlphabet[(word >> (11 - bit % 8)) & 0x1f];
  }
  return out;
}

Digest short_id_digest(std::string_view from_id, std::string_view body, std::int64_t created_at,
                       std::uint64_t counter) {
  crypto::Sha256 h;
  // The lengths keep the border between the two texts in the hash: "ab" with "c" and "a" with "bc"
  // would otherwise feed the same bytes.
  h.update_be64(from_id.size());
  h.update(from_id);
  h.update_be64(body.size());
  h.update(body);
  h.update_be64(static_cast<std::uint64_t>(created_at));
  h.update_be64(counter);
  return h.final();
}

Result<Connection> open_index(const Path& db) {
  // A bare file name has no parent path, so there is no directory to make.
  if (db.has_parent_path()) {
    if (auto r = make_dirs(db.parent_path()); !r) return std::unexpected(r.error());
  }
  return open_store(db, [](Connection& conn) { return create_table(conn, "message_ids", kCreateIndex); });
}

Result<std::string> insert_unique(Connection& conn, std::string_view owner, std::string_view from_id,
                                  std::string_view body, std::int64_t created_at,
                                  std::optional<std::string_view> reply_to) {
  // Tries the prefixes of one digest from 8 to 52 characters, and only when all 45 are taken
  // hashes again with the next counter. The same text sent twice by one sender in the same
  // created_at has the same digest, so the second gets 9 characters if the first got 8. The insert
  // itself is the test for a free id, so two processes cannot both claim one.
  return guarded([&]() -> Result<std::string> {
    SQLite::Statement q(conn,
                        "INSERT OR IGNORE INTO message_ids (short_id, owner, from_id, created_at, reply_to) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)");
    const std::string owner_s(owner), from_s(from_id);
    const std::optional<std::string> reply_s = reply_to ? std::optional<std::string>(*reply_to) : std::nullopt;
    constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max() - 1;
    for (std::uint64_t counter = 0;; ++counter) {
      Digest d = short_id_digest(from_id, body, created_at, counter);
      std::string full = encode_short_id(d, kMaxLength);
      for (std::size_t len = kMinLength; len <= kMaxLength; ++len) {
        std::string id = full.substr(0, len);
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // comes before the binds of each round.
        q.reset();
        q.bind(1, id);
        q.bind(2, owner_s);
        q.bind(3, from_s);
        q.bind(4, created_at);
        if (reply_s) {
          q.bind(5, *reply_s);
        } else {
          // With no value this binds NULL, which lookup_row reads back as no reply_to.
          q.bind(5);
        }
        if (q.exec() == 1) return id;
      }
      // Tested before the increment, so the counter stops here and does not wrap round to digests
      // already tried.
      if (counter == kLastCounter) break;
    }
    return std::unexpected(other_error(std::string(kExhausted)));
  });
}

Result<std::optional<MessageIdRow>> lookup_row(Connection& conn, std::string_view short_id) {
  return guarded([&]() -> Result<std::optional<MessageIdRow>> {
    SQLite::Statement q(conn,
                        "SELECT short_id, owner, from_id, created_at, reply_to FROM message_ids WHERE short_id = ?1");
    q.bind(1, std::string(short_id));
    // An unknown id is an empty optional; the error side is kept for failures of the store.
    if (!q.executeStep()) return std::optional<MessageIdRow>{};
    auto reply = q.getColumn(4);
    return std::optional<MessageIdRow>(MessageIdRow{
        q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
        q.getColumn(3).getInt64(), reply.isNull() ? std::nullopt : std::optional<std::string>(reply.getString())});
  });
}

Path index_path(const Path& home) { return home / "messages" / "index.db"; }

namespace {

// The row only finds a message again by its short id; the message itself is made
// durable by the spool or the live listener that takes it. Its commit goes to the log
// unsynced (the log is synced at its checkpoint), which takes one of a send's two syncs
// off every send; a power cut can forget the newest ids, never corrupt the index.
Result<Connection> open_for_assign(const Path& db) {
  auto conn = open_index(db);
  if (conn) (void)exec(*conn, "PRAGMA synchronous=NORMAL");
  return conn;
}

}  // namespace

TextResult<std::string> assign(const Path& home, std::string_view owner, std::string_view from_id,
                               std::string_view body, std::int64_t created_at,
                               std::optional<std::string_view> reply_to) {
  auto conn = open_for_assign(index_path(home));
  if (!conn) return std::unexpected(as_text(conn.error()));
  auto id = insert_unique(*conn, owner, from_id, body, created_at, reply_to);
  if (!id) return std::unexpected(as_text(id.error()));
  return std::move(*id);
}

TextResult<bool> record(const Path& home, const MessageIdRow& row) {
  auto conn = open_for_assign(index_path(home));
  if (!conn) return std::unexpected(as_text(conn.error()));
  // The id is taken as it stands and never lengthened, since the other node already knows the
  // message by it. A row already filed under the id stays as it was: the same message arriving
  // twice gives true, then false.
  auto put = guarded([&]() -> Result<bool> {
    SQLite::Statement q(*conn,
                        "INSERT OR IGNORE INTO message_ids (short_id, owner, from_id, created_at, reply_to) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)");
    q.bind(1, row.short_id);
    q.bind(2, row.owner);
    q.bind(3, row.from_id);
    q.bind(4, row.created_at);
    if (row.reply_to) {
      q.bind(5, *row.reply_to);
    } else {
      q.bind(5);
    }
    return q.exec() == 1;
  });
  if (!put) return std::unexpected(as_text(put.error()));
  return *put;
}

TextResult<std::optional<MessageIdRow>> lookup(const Path& home, std::string_view short_id) {
  Path file = index_path(home);
  // Has to come before open_index, which would create the directory, the file and the table for a
  // mere question.
  if (!reachable(file)) return std::optional<MessageIdRow>{};
  auto conn = open_index(file);
  if (!conn) return std::unexpected(as_text(conn.error()));
  auto row = lookup_row(*conn, short_id);
  if (!row) return std::unexpected(as_text(row.error()));
  return std::move(*row);
}

TextResult<std::uint64_t> count_rows(const Path& home) {
  Path file = index_path(home);
  if (!reachable(file)) return std::uint64_t{0};
  auto conn = open_index(file);
  if (!conn) return std::unexpected(as_text(conn.error()));
  auto n = guarded([&]() -> Result<std::uint64_t> {
    SQLite::Statement q(*conn, "SELECT COUNT(*) FROM message_ids");
    // COUNT(*) yields a row even for an empty table, so the step's answer needs no test.
    q.executeStep();
    return static_cast<std::uint64_t>(q.getColumn(0).getInt64());
  });
  if (!n) return std::unexpected(as_text(n.error()));
  return *n;
}

TextResult<ShortIdResolution> resolve(const Path& home, std::string_view short_id) {
  auto row = lookup(home, short_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    auto total = count_rows(home);
    if (!total) return std::unexpected(total.error());
    // The missing owner is what display goes by to tell this case; the zeros after the total stand
    // for places not searched, not for empty ones.
    return ShortIdResolution(MissReport{std::string(short_id), std::nullopt, *total, 0, 0, 0, 0});
  }
  const MessageIdRow& r = **row;
  // The attachments are read from the body before it is moved into the result; the other way round
  // they would be read from a moved-from string.
  auto found = [&](std::string body, const char* source) {
    auto attachments = attachments_of(body);
    return ShortIdResolution(ResolvedMessage{r.short_id, r.owner, r.from_id, r.created_at, r.reply_to,
                                             std::move(body), std::move(attachments), source, false, std::nullopt});
  };

  MissReport miss{std::string(short_id), r.owner, 0, 0, 0, 0, 0};
  // For an owner that cannot be joined to a path both searches are skipped, and the miss still
  // names the owner, with zero rows for spool and log.
  if (joinable_owner(r.owner)) {
    Path perch = perch::endpoint_dir_in(home / "vunery", r.owner);
    auto spooled = spool::find_by_short_id(perch, short_id);
    // A spool that fails to answer ends the search with its error; the log is tried only when the
    // spool was read and lacks the id.
    if (!spooled) return std::unexpected(as_text(spooled.error()));
    if (*spooled) return found(std::move((*spooled)->body), "spool");

    // Reads the log from its start. The first row with the id wins whatever its kind, unlike in
    // find_sent_row, which wants MSG_OUT.
    auto page = iolog::read_rows(perch, 0);
    for (auto& [log_row, seq] : page.rows) {
      (void)seq;
      if (!log_row.msg_id || *log_row.msg_id != short_id) continue;
      auto res = found(std::move(log_row.payload), "io-log");
      // found has set the body as whole; what the log row says about a cut copy is put over that.
      auto& m = std::get<ResolvedMessage>(res);
      m.cut = log_row.truncated;
      m.whole_bytes = log_row.body_bytes;
      return res;
    }
    miss.iolog_rows = page.rows.size();
    miss.iolog_msg_ids = static_cast<std::uint64_t>(std::count_if(
        page.rows.begin(), page.rows.end(), [](const auto& p) { return p.first.msg_id.has_value(); }));

    auto counts = spool::count_short_ids(perch);
    if (!counts) return std::unexpected(as_text(counts.error()));
    miss.spool_rows = counts->rows;
    miss.spool_short_ids = counts->short_ids;
  }
  // Counted last, so that a message that was found does not pay for counting the table.
  auto total = count_rows(home);
  if (!total) return std::unexpected(total.error());
  miss.indexed_ids = *total;
  return ShortIdResolution(std::move(miss));
}

std::optional<proto::event::ParsedEvent> parse_event_or_head(std::string_view text) {
  if (auto ev = proto::event::parse_event(text)) return ev;
  // An attribute value never holds a bare '>', so the first one ends the tag.
  constexpr std::string_view open = "<EVENT ";
  const auto tag_end = text.find('>');
  // A text cut inside its opening tag has no '>' and gives none: its attributes may be incomplete.
  if (!text.starts_with(open) || tag_end == std::string_view::npos) return std::nullopt;
  // The opening tag is closed at once with an end tag of its own, so the parser sees a complete
  // event without a body, whatever was left of the real one.
  auto head = proto::event::parse_event(std::string(text.substr(0, tag_end + 1)) + "</EVENT>");
  if (head) head->body.clear();
  return head;
}

// Text that is no event, an event without the attribute and a list that does not parse all end as
// an empty list; a caller cannot tell them apart.
std::vector<AttachmentRef> attachments_of(std::string_view text) {
  auto ev = parse_event_or_head(text);
  if (!ev) return {};
  auto raw = proto::event::attr(*ev, "attachments");
  if (!raw) return {};
  auto list = proto::json::parse_record<std::vector<AttachmentRef>>(*raw);
  if (!list) return {};
  return std::move(*list);
}

std::optional<SentRow> find_sent_row(const Path& home, std::string_view msg_id) {
  Path vunery = home / "vunery";
  auto top = child_dirs(vunery);
  if (!top) return std::nullopt;
  // Each directory under vunery counts as a perch, followed by those in its "nested" directory,
  // one level deep. The names are sorted, so when several perches hold the id, the first in this
  // order answers, not the one with the newest row.
  std::vector<Path> perches;
  for (const auto& name : *top) {
    perches.push_back(vunery / name);
    if (auto nested = child_dirs(vunery / name / "nested")) {
      for (const auto& n : *nested) perches.push_back(vunery / name / "nested" / n);
    }
  }
  for (const auto& perch : perches) {
    std::uint64_t last = iolog::last_seq(perch);
    // With a last number of 700 the read starts after 188; with 512 or less it starts after 0. The
    // comparison also keeps the unsigned subtraction from wrapping.
    std::uint64_t after = last < kSentRowWindow ? 0 : last - kSentRowWindow;
    auto page = iolog::read_rows(perch, after);
    for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
      const IoLogRow& row = it->first;
      if (row.kind == "MSG_OUT" && row.msg_id && *row.msg_id == msg_id) {
        std::string name = perch.filename().string();
        if (name.empty()) return std::nullopt;
        // A directory name may hold any bytes, so it is made valid UTF-8 first; the perch named
        // here can therefore differ from the name on disk.
        return SentRow{proto::text::to_valid_utf8(name), row.peer.value_or(""), row.payload, row.truncated,
                       row.body_bytes};
      }
    }
  }
  return std::nullopt;
}

Path command_line_sent_dir(const Path& home) { return home / "messages" / "sent"; }

std::optional<IoLogRow> find_command_line_sent(const Path& home, std::string_view msg_id) {
  // The log keeps its newest rows only (it is trimmed as it grows), so it is read whole.
  auto page = iolog::read_rows(command_line_sent_dir(home), 0);
  // Walked from the back, so that the newest of several rows with the id is the one returned.
  for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it)
    if (it->first.kind == "MSG_OUT" && it->first.msg_id && *it->first.msg_id == msg_id) return std::move(it->first);
  return std::nullopt;
}

bool sent_row_mentions(std::optional<std::string_view> msg_id, const std::optional<SentRow>& row,
                       std::string_view peer, std::string_view path) {
  // The id is only tested for being there and is not compared with the row: the caller passes the
  // row it found for that id.
  if (!msg_id || !row) return false;
  if (row->peer != peer) return false;
  // Needs the whole event, not just its head: the answer depends on the body, so a payload that
  // does not parse counts as not naming the path.
  auto ev = proto::event::parse_event(row->payload);
  if (!ev) return false;
  auto type = proto::event::attr(*ev, "type");
  if (!type || *type != "user-msg") return false;
  return ev->body.find(path) != std::string::npos;
}

std::string display(const MissReport& m) {
  // The owner alone chooses the form: it is set exactly when resolve found an index row.
  if (!m.owner) {
    return "MSG_MISS_INDEX: no index row for " + m.short_id + " among " + std::to_string(m.indexed_ids) +
           " indexed ids                  (the other two legs were never walked: with no owner there is no "
           "perch to read)";
  }
  const std::string& o = *m.owner;
  return "MSG_MISS_INDEX: the index HAS a row for " + m.short_id + " (owner " + o + ", " +
         std::to_string(m.indexed_ids) + " indexed ids)\n" + "MSG_MISS_SPOOL: " + o + "'s spool holds " +
         std::to_string(m.spool_rows) + " rows, " + std::to_string(m.spool_short_ids) +
         " of them carrying a short-ID,              none of them this one\n" + "MSG_MISS_IOLOG: " + o +
         "'s io-log holds " + std::to_string(m.iolog_rows) + " rows, " + std::to_string(m.iolog_msg_ids) +
         " of them carrying a msg-id,              none of them this one";
}

}  // namespace qel::store::msgid

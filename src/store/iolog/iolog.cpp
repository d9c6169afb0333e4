#include "store/iolog/iolog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/fd.hpp"
#include "platform/fs/flock.hpp"
#include "platform/io_error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"

namespace qel::store {

const proto::json::RecordDef<IoLogRow>& IoLogRow::json_def() {
  using namespace proto::json;
  static const RecordDef<IoLogRow> d{
      "IoLogRow",
      {
          field("at_ms", &IoLogRow::at_ms),
          field("kind", &IoLogRow::kind),
          field("payload", &IoLogRow::payload),
          field("truncated", &IoLogRow::truncated, Read::Defaulted, Write::SkipDefault),
          field("digest_seq", &IoLogRow::digest_seq, Read::OptionalDefaultNone, Write::SkipNone),
          field("peer", &IoLogRow::peer, Read::OptionalDefaultNone, Write::SkipNone),
          field("msg_id", &IoLogRow::msg_id, Read::OptionalDefaultNone, Write::SkipNone),
          field("mid", &IoLogRow::mid, Read::Defaulted, Write::SkipDefault),
          field("whole_bytes", &IoLogRow::whole_bytes, Read::OptionalDefaultNone, Write::SkipNone),
          field("body_bytes", &IoLogRow::body_bytes, Read::OptionalDefaultNone, Write::SkipNone),
      }};
  return d;
}

}  // namespace qel::store

namespace qel::store::iolog {

namespace pfs = platform::fs;
using platform::FileLock;
using platform::IoError;
using platform::IoKind;

namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kExhausted = "io-events sequence exhausted";

Path log_path(const Path& dir) { return dir / "io-events.log"; }
Path lock_path(const Path& dir) { return dir / ".io-events.lock"; }

// Calls f(line) for every line, each with its line feed; a final piece without one
// is a line too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    f(text.substr(pos, end - pos));
    pos = end;
  }
}

std::string_view after_tab(std::string_view line) { return line.substr(line.find('\t') + 1); }

}  // namespace

std::string row_json(const IoLogRow& row) { return proto::store_json::to_compact(row); }

std::optional<IoLogRow> parse_row(std::string_view json) {
  auto r = proto::store_json::parse_record<IoLogRow>(json);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {

// A head of plain digits, as every appender writes it, needs neither the text check
// nor the trim: the append reads every line of the log, and those two were most of
// its time.
bool plain_digits(std::string_view head) {
  return !head.empty() && std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::uint64_t> line_seq(std::string_view line) {
  auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, tab);
  if (plain_digits(head)) {
    // Fewer than 20 digits cannot pass the largest value: summed here, as every line
    // of the journal is read at each append.
    if (head.size() >= 20) return parse_u64_decimal(head);
    std::uint64_t n = 0;
    for (char c : head) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
  }
  if (!proto::text::is_valid_utf8(head)) return std::nullopt;
  return parse_u64_decimal(proto::text::trim(head));
}

std::optional<std::uint64_t> max_seq(std::string_view text) {
  std::optional<std::uint64_t> best;
  for_each_line(text, [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto tab = line.find('\t');
    std::string_view head = tab == std::string_view::npos ? line : line.substr(0, tab);
    if (!plain_digits(head)) head = proto::text::trim(head);
    if (auto n = parse_u64_decimal(head); n && (!best || *n > *best)) best = n;
  });
  return best;
}

qel::Result<void, IoError> trim(const Path& dir, std::string_view text, std::size_t line_count) {
  if (line_count <= kTrimAbove) return {};
  std::size_t skip = line_count - kTrimTo;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip && pos < text.size(); ++i) {
    auto nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return write_file_atomic_fast(log_path(dir), text.substr(pos));
}

namespace {

// What an append needs to know of the journal there when it only adds a line.
struct Survey {
  std::size_t count = 0;  // lines
  std::uint64_t max = 0;
  bool out_of_order = false;
  bool torn = false;  // the last line has no line feed
};

// One pass over the journal in pieces of `kPiece` bytes: its whole text is never held,
// which for a full journal is some 200 KiB read into fresh memory at every append. The
// piece is small for the same reason: each page of it is a fresh page of the thread's
// stack, a fault of its own, where a few more reads cost less.
qel::Result<Survey, IoError> survey(const Path& file) {
  constexpr std::size_t kPiece = 16384;
  Survey out;
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(platform::last_os_error());
  }
  platform::Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(platform::from_errno(EISDIR));
  std::optional<std::uint64_t> prev;
  auto take = [&](std::string_view line) {
    ++out.count;
    auto n = line_seq(line);
    if (!n) return;
    if (*n > out.max) out.max = *n;
    if (prev && *n <= *prev) out.out_of_order = true;
    prev = n;
  };
  char buf[kPiece];
  std::string carry;  // a line begun in an earlier piece
  char last = '\n';
  for (;;) {
    ssize_t got = ::read(fd, buf, kPiece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_os_error());
    }
    if (got == 0) break;
    std::string_view piece(buf, static_cast<std::size_t>(got));
    last = piece.back();
    std::size_t pos = 0;
    while (pos < piece.size()) {
      auto nl = piece.find('\n', pos);
      if (nl == std::string_view::npos) {
        carry.append(piece.substr(pos));
        break;
      }
      std::string_view line = piece.substr(pos, nl + 1 - pos);
      if (carry.empty()) {
        take(line);
      } else {
        carry.append(line);
        take(carry);
        carry.clear();
      }
      pos = nl + 1;
    }
  }
  if (!carry.empty()) take(carry);
  out.torn = last != '\n';
  return out;
}

}  // namespace

qel::Result<std::uint64_t, IoError> append(const Path& dir, const IoLogRow& row) {
  if (auto r = pfs::create_dirs(dir); !r) return std::unexpected(r.error());
  auto lock = FileLock::acquire(lock_path(dir), FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected(lock.error());

  // The common case adds one line to a journal that stays as it is; a journal to be
  // renumbered or trimmed is read whole below and rewritten.
  auto seen = survey(log_path(dir));
  if (!seen) return std::unexpected(seen.error());
  if (!seen->out_of_order && seen->count + 1 <= kTrimAbove) {
    if (seen->max == kMaxSeq) return std::unexpected(platform::io_error(IoKind::Other, std::string(kExhausted)));
    const std::uint64_t seq = seen->max + 1;
    std::string line = std::to_string(seq) + "\t" + row_json(row) + "\n";
    // A last line torn by a crash keeps its own line: the new row starts on a fresh one.
    if (seen->torn) line.insert(line.begin(), '\n');
    if (auto r = pfs::append_file(log_path(dir), line); !r) return std::unexpected(r.error());
    return seq;
  }

  std::string text;
  if (auto r = pfs::read_file(log_path(dir))) {
    text = std::move(*r);
  } else if (r.error().os_code != ENOENT && r.error().os_code != ENOTDIR) {
    return std::unexpected(r.error());
  }

  std::size_t count = 0;
  std::optional<std::uint64_t> prev;
  std::uint64_t max = 0;
  bool out_of_order = false;
  for_each_line(text, [&](std::string_view line) {
    ++count;
    auto n = line_seq(line);
    if (!n) return;
    if (*n > max) max = *n;
    if (prev && *n <= *prev) out_of_order = true;
    prev = n;
  });

  bool renumbered = false;
  if (out_of_order) {
    const std::size_t keep = count <= kTrimAbove ? count : kTrimTo;
    std::size_t drop = count - keep;
    std::string fixed;
    fixed.reserve(text.size());
    std::uint64_t next = max;
    bool exhausted = false;
    for_each_line(text, [&](std::string_view line) {
      if (drop > 0) {
        --drop;
        return;
      }
      if (exhausted) return;
      if (!line_seq(line)) {
        fixed += line;
        return;
      }
      if (next == kMaxSeq) {
        exhausted = true;
        return;
      }
      ++next;
      fixed += std::to_string(next);
      fixed += line.substr(line.find('\t'));
    });
    if (exhausted) return std::unexpected(platform::io_error(IoKind::Other, std::string(kExhausted)));
    text = std::move(fixed);
    count = keep;
    max = next;
    renumbered = true;
  }

  if (max == kMaxSeq) return std::unexpected(platform::io_error(IoKind::Other, std::string(kExhausted)));
  const std::uint64_t seq = max + 1;
  std::string line = std::to_string(seq) + "\t" + row_json(row) + "\n";
  // A last line torn by a crash keeps its own line: the new row starts on a fresh one.
  if (!text.empty() && text.back() != '\n') line.insert(line.begin(), '\n');

  if (renumbered) {
    if (auto r = write_file_atomic_fast(log_path(dir), text); !r) return std::unexpected(r.error());
  }
  if (auto r = pfs::append_file(log_path(dir), line); !r) return std::unexpected(r.error());

  if (count + 1 > kTrimAbove) {
    text += line;
    (void)trim(dir, text, count + 1);
  }
  return seq;
}

IoLogPage read_rows(const Path& dir, std::uint64_t after, std::optional<std::size_t> limit) {
  IoLogPage page;
  auto lock = FileLock::acquire(lock_path(dir), FileLock::Mode::Shared);
  std::string text;
  if (auto r = pfs::read_file(log_path(dir))) text = std::move(*r);
  if (lock) lock->unlock();

  for_each_line(text, [&](std::string_view line) {
    auto n = line_seq(line);
    if (!n) return;
    if (*n > page.last_seq) page.last_seq = *n;
    if (*n <= after) return;
    if (limit && page.rows.size() >= *limit) return;
    if (!proto::text::is_valid_utf8(line)) return;
    if (auto row = parse_row(after_tab(line))) page.rows.emplace_back(std::move(*row), *n);
  });
  return page;
}

std::uint64_t last_seq(const Path& dir) {
  const Path p = log_path(dir);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return 0;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string text;
  bool whole = size <= kTailWindow;
  if (!whole) {
    text.resize(kTailWindow);
    std::size_t got = 0;
    const off_t start = static_cast<off_t>(size - kTailWindow);
    while (got < kTailWindow) {
      ssize_t n = ::pread(fd, text.data() + got, kTailWindow - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    auto nl = text.find('\n');
    if (nl == std::string::npos || nl + 1 == text.size()) {
      whole = true;
    } else {
      text.erase(0, nl + 1);
    }
  } else {
    ::close(fd);
  }
  if (whole) {
    auto r = pfs::read_file(p);
    if (!r) return 0;
    text = std::move(*r);
  }
  return max_seq(proto::text::to_valid_utf8(text)).value_or(0);
}

}  // namespace qel::store::iolog

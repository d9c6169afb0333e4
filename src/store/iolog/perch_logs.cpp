#include "store/iolog/perch_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/fd.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"

namespace qel::store::perch_logs {

namespace {

// "digest" for digest.log, "history" for history.log.
std::string kind_of(std::string_view file) { return std::string(file.substr(0, file.find('.'))); }

// The bytes of the open file from `from` to `size`.
qel::Result<std::string, platform::IoError> read_from(int fd, std::size_t from, std::size_t size) {
  std::string out(size - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::from_errno(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The newest whole lines of `text` within `keep` bytes.
std::string_view newest_within(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return text;
  auto nl = text.find('\n', text.size() - keep - 1);
  return nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
}

std::string past_bound_words(std::string_view file, const Path& log, std::size_t size) {
  const std::string kind = kind_of(file);
  std::string upper = kind;
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return upper + "_LOG_TOO_LARGE: " + log.string() + " is " + std::to_string(size) + " bytes, past the " +
         std::to_string(kLogReadMax) + " bytes a " + kind + " log holds; its " + kind +
         (kind == "digest" ? " is built from" : " is read from") + " the newest records within that";
}

}  // namespace

// Readers take no lock: a trimmed log replaces the old one whole.
qel::Result<void, platform::IoError> append_line(const Path& dir, std::string_view file, std::string_view text) {
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  if (line.size() > kLogRecordMax + 1)
    return std::unexpected(platform::io_error(
        platform::IoKind::InvalidInput, "the record is " + std::to_string(line.size() - 1) + " bytes, past the " +
                                            std::to_string(kLogRecordMax) + " bytes a " + kind_of(file) +
                                            " record holds — nothing was kept"));
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  const Path log = dir / std::string(file);
  auto lock = platform::FileLock::acquire(dir / (std::string(file) + ".lock"), platform::FileLock::Mode::Exclusive);
  if (!lock) return std::unexpected(lock.error());
  QEL_TRY_VOID(platform::fs::append_file(log, line));
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= kLogBound) return {};
  auto whole = platform::fs::read_file(log);
  if (!whole) return {};  // the record is in; the trim waits for the next append
  (void)write_file_atomic_fast(log, newest_within(*whole, kLogKeep));
  return {};
}

qel::Result<void, platform::IoError> append_history(const Path& dir, std::string_view text) {
  return append_line(dir, kHistoryLog, text);
}

qel::Result<void, platform::IoError> append_digest(const Path& dir, std::string_view text) {
  return append_line(dir, kDigestLog, text);
}

qel::Result<void, platform::IoError> append_digest_entry(const Path& dir, std::string_view kind,
                                                         std::string_view body, std::string_view ts) {
  // Invalid UTF-8 would make the encoder throw; replaced, the entry still lands.
  const nlohmann::ordered_json j{{"context_kind", proto::text::to_valid_utf8(kind)},
                                 {"body", proto::text::to_valid_utf8(body)},
                                 {"ts", proto::text::to_valid_utf8(ts)}};
  return append_line(dir, kDigestLog, j.dump());
}

std::optional<std::string> log_past_bound(const Path& dir, std::string_view file) {
  const Path log = dir / std::string(file);
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) <= kLogReadMax) return std::nullopt;
  return past_bound_words(file, log, static_cast<std::size_t>(st.st_size));
}

qel::Result<std::string, platform::IoError> read_log(const Path& dir, std::string_view file) {
  const Path log = dir / std::string(file);
  const int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::from_errno(errno));
  platform::Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size <= kLogReadMax) {
    within_bound_again(log);
    return read_from(fd, 0, size);
  }
  past_bound_seen(log, past_bound_words(file, log, size));
  auto tail = read_from(fd, size - kLogReadMax, size);
  if (!tail) return tail;
  return std::string(newest_within(*tail, kLogReadMax - 1));
}

std::string read_digest_log(const Path& dir) { return read_log(dir, kDigestLog).value_or(std::string()); }

}  // namespace qel::store::perch_logs

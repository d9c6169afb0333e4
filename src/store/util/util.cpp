#include "store/util/util.hpp"

#include "crypto/hex.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"

namespace qel::store {

std::string hex_encode(std::span<const std::uint8_t> bytes) { return crypto::hex::lower(bytes); }
std::string hex_encode(std::string_view bytes) {
  return crypto::hex::lower({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string format_utc(std::uint64_t unix_secs) {
  const std::int64_t days = static_cast<std::int64_t>(unix_secs / 86400);
  const unsigned rem = static_cast<unsigned>(unix_secs % 86400);
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m,
                d, rem / 3600, (rem / 60) % 60, rem % 60);
  return buf;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view s) {
  if (auto v = platform::parse_u64_decimal(s)) return *v;
  return std::nullopt;
}

std::string format_utc_now() { return format_utc(platform::clock::now_secs()); }

IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 bool durable) {
  return platform::fs::write_file_atomic(path, bytes, durable);
}

IoResult<void> write_file_atomic_fast(const std::filesystem::path& path, std::string_view bytes) {
  return platform::fs::write_file_atomic(path, bytes, false);
}

IoResult<void> write_file_atomic_durable(const std::filesystem::path& path,
                                         std::string_view bytes) {
  return platform::fs::write_file_atomic(path, bytes, true);
}

void internal_failure(std::string_view message) {
  proto::oneline::emit(message);
  std::_Exit(101);
}

namespace {

// The paths found past their bound and not read since, so that each is said once.
struct OverBound {
  std::mutex mu;
  std::set<std::string> said;
  std::atomic<bool> any{false};  // `said` has ever held a path
};
OverBound& over_bound() {
  static OverBound o;
  return o;
}

}  // namespace

std::string bound_text(std::size_t limit) {
  return limit % (std::size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
}

void past_bound_seen(const std::filesystem::path& path, std::string_view words) {
  auto& o = over_bound();
  bool say = false;
  {
    std::lock_guard g(o.mu);
    say = o.said.insert(path.string()).second;
    o.any.store(true, std::memory_order_relaxed);
  }
  if (say) proto::oneline::emit(words);
}

void within_bound_again(const std::filesystem::path& path) {
  auto& o = over_bound();
  if (!o.any.load(std::memory_order_relaxed)) return;  // the usual case takes no lock
  std::lock_guard g(o.mu);
  o.said.erase(path.string());
}

IoResult<std::string> read_state(const std::filesystem::path& path, std::size_t limit) {
  auto text = platform::fs::read_state_file(path, limit);
  if (text) within_bound_again(path);
  else if (platform::fs::is_too_large(text.error()))
    past_bound_seen(path, "STATE_FILE_TOO_LARGE: " + text.error().text +
                              " — what it holds is left out until the file is made smaller or removed");
  return text;
}

IoResult<void> save_state(const std::filesystem::path& path, std::string_view bytes, bool durable,
                          std::size_t limit) {
  if (bytes.size() > limit) {
    IoError e = platform::io_error(platform::IoKind::InvalidData,
                                   path.string() + " would be " + std::to_string(bytes.size()) + " bytes, past the " +
                                       bound_text(limit) + " its readers take — nothing was kept");
    e.os_code = EFBIG;
    return std::unexpected(std::move(e));
  }
  return platform::fs::write_file_atomic(path, bytes, durable);
}

std::optional<std::string> unreadable_cause(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& parse_error) {
  auto text = read_state(path);
  if (!text) {
    // No file there (nor a directory to hold one) is no damage.
    if (text.error().is(platform::IoKind::NotFound) || text.error().is(platform::IoKind::NotADirectory))
      return std::nullopt;
    return text.error().text;
  }
  return parse_error(*text);
}

}  // namespace qel::store

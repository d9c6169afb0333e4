/*
 * Splits text into lines or version-like numbers, and builds the short time, lifetime and advice
 * texts that commands print. The functions are independent of each other and keep no state. Input
 * that does not fit gets a plain fallback instead of an error: a 0, the raw milliseconds or an
 * empty string.
 */
#include "cli/core/text_pieces.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

#include "net/host/errors.hpp"
#include "proto/text.hpp"

namespace qel::cli {

std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Only a CR right before an LF belongs to the line end; a last line without an LF keeps its
    // CR.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!proto::text::trim(line).empty()) out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::vector<std::uint64_t> dotted_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  // There is one number for each piece, so "1..2" gives 1, 0, 2 and an empty text gives a single
  // 0.
  for (;;) {
    auto dot = text.find('.', start);
    auto piece =
        proto::text::trim(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // The last test asks whether n * 10 + d still fits before it is computed:
      // 18446744073709551615 passes, while a final 6 instead of 5 makes the piece 0. For
      // characters below '0' `d` has wrapped, but the earlier tests stop first.
      if (c < '0' || c > '9' || n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string unanswered_peer_step(std::string_view failure, std::string_view not_done, std::string_view again) {
  // The result is glued straight onto `failure`, so it brings its own separator or is empty.
  if (!net::nethost::names_past_bound(failure)) return {};
  std::string step = std::string(not_done) + ": check that its node is up (`qel subnet status --nodes`), then " +
                     std::string(again);
  // A failure that already ends its sentence gets a sentence of its own.
  if (!failure.empty() && failure.back() == '.') {
    if (!step.empty() && step[0] >= 'a' && step[0] <= 'z') step[0] = static_cast<char>(step[0] - 'a' + 'A');
    return " " + step + ".";
  }
  return "; " + step;
}

std::string time_text(std::uint64_t at_ms) {
  const std::string raw = std::to_string(at_ms);
  // Checked in whole days before the conversion to time_t, so a huge value comes back as its
  // digits.
  if (at_ms / 86'400'000 >= (1ull << 31)) return raw;
  time_t secs = static_cast<time_t>(at_ms / 1000);
  struct tm tm {};
  if (!localtime_r(&secs, &tm) || tm.tm_year + 1900 > 262143) return raw;
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off so that the divisions work on a positive number: -12600 seconds gives
  // "-03:30".
  long a = off < 0 ? -off : off;
  char zone[32];
  // Some local offsets are not whole minutes, and need a third field: 1172 seconds gives
  // "+00:19:32".
  if (a % 60 != 0)
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld:%02ld", sign, a / 3600, (a / 60) % 60, a % 60);
  else
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  return std::string(date) + zone;
}

std::string lifetime_text(std::uint64_t ms) {
  static constexpr std::pair<std::uint64_t, char> kUnits[] = {
      {86'400'000, 'd'}, {3'600'000, 'h'}, {60'000, 'm'}, {1'000, 's'}};
  // The largest unit comes first, so 5400000 fails d and h and gives "90m". Zero divides by every
  // unit and would read "0d" without the first test; it falls through to "0ms".
  for (const auto& [size, unit] : kUnits)
    if (ms != 0 && ms % size == 0) return std::to_string(ms / size) + unit;
  return std::to_string(ms) + "ms";
}

}  // namespace qel::cli

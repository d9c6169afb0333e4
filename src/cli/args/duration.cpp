#include "cli/args/duration.hpp"

#include "proto/text.hpp"

namespace qel::cli {

namespace {

std::string usage_message(std::string_view raw) {
  return "invalid timeout " + proto::text::debug_str(raw) +
         ": use a number of minutes (30), or a number with an explicit unit (90s, 2m)";
}

std::string overflow_message(std::string_view raw) {
  return "invalid timeout " + proto::text::debug_str(raw) + ": the value does not fit";
}

}  // namespace

std::expected<DurationValue, std::string> parse_duration_value(std::string_view text) {
  std::string_view t = proto::text::trim(text);
  if (t.empty()) return std::unexpected(usage_message(text));
  DurationValue v;
  if (t.back() == 's') {
    v.unit = DurationValue::Unit::Seconds;
    t.remove_suffix(1);
  } else if (t.back() == 'm') {
    v.unit = DurationValue::Unit::Minutes;
    t.remove_suffix(1);
  }
  if (t.empty()) return std::unexpected(usage_message(text));
  for (char c : t) {
    if (c < '0' || c > '9') return std::unexpected(usage_message(text));
  }
  std::uint64_t n = 0;
  for (char c : t) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::unexpected(overflow_message(text));
    n = n * 10 + d;
  }
  v.amount = n;
  return v;
}

}  // namespace qel::cli

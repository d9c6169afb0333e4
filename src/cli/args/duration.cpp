#include "cli/args/duration.hpp"

#include "platform/decimal.hpp"
#include "platform/result.hpp"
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

qel::Result<DurationValue, std::string> parse_duration_value(std::string_view text) {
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
  auto n = platform::parse_u64_decimal(t, platform::LeadingPlus::Refused);
  if (!n && n.error() == platform::DecimalFault::Overflow) return std::unexpected(overflow_message(text));
  if (!n) return std::unexpected(usage_message(text));
  v.amount = *n;
  return v;
}

}  // namespace qel::cli

#include "platform/decimal.hpp"

#include "platform/result.hpp"

namespace qel::platform {

qel::Result<std::uint64_t, DecimalFault> parse_u64_decimal(std::string_view text, LeadingPlus plus) {
  if (plus == LeadingPlus::Allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalFault::Empty);
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::InvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    n = n * 10 + d;
  }
  if (overflow) return std::unexpected(DecimalFault::Overflow);
  return n;
}

}  // namespace qel::platform

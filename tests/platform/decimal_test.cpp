/*
 * Drives parse_u64_decimal from a table of texts, each with a plus-sign policy and the result
 * wanted, which is either a number or a DecimalFault. The rows also pin which fault wins when a
 * text could earn two: a bad byte anywhere beats an overflow. A second test leaves the policy out
 * to pin its default.
 */
#include "platform/decimal.hpp"
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::platform {
namespace {

struct Case {
  std::string_view text;
  LeadingPlus plus;
  qel::Result<std::uint64_t, DecimalFault> want;
};

constexpr auto A = LeadingPlus::Allowed;
constexpr auto R = LeadingPlus::Refused;
std::unexpected<DecimalFault> fault(DecimalFault f) { return std::unexpected(f); }

// An allowed plus is dropped before the digits are judged, so a lone "+" is Empty; when refused,
// the same "+" is itself an InvalidDigit. Length alone is no overflow: zeros ahead of
// 18446744073709551615 still read as UINT64_MAX, while one more than that value overflows.
TEST(Decimal, ReadsAndRefuses) {
  const Case cases[] = {
      {"0", A, 0},
      {"7", A, 7},
      {"007", A, 7},
      {"+42", A, 42},
      {"18446744073709551615", A, UINT64_MAX},
      {"+18446744073709551615", A, UINT64_MAX},
      {"000000000000000000000018446744073709551615", A, UINT64_MAX},
      {"", A, fault(DecimalFault::Empty)},
      {"+", A, fault(DecimalFault::Empty)},
      {"++1", A, fault(DecimalFault::InvalidDigit)},
      {"-1", A, fault(DecimalFault::InvalidDigit)},
      {" 1", A, fault(DecimalFault::InvalidDigit)},
      {"1 ", A, fault(DecimalFault::InvalidDigit)},
      {"1_000", A, fault(DecimalFault::InvalidDigit)},
      {"0x10", A, fault(DecimalFault::InvalidDigit)},
      {"1.0", A, fault(DecimalFault::InvalidDigit)},
      {"\xD9\xA3", A, fault(DecimalFault::InvalidDigit)},  // ARABIC-INDIC DIGIT THREE
      {"18446744073709551616", A, fault(DecimalFault::Overflow)},
      {"99999999999999999999999", A, fault(DecimalFault::Overflow)},
      // A bad byte anywhere wins over an overflow before it.
      {"99999999999999999999999x", A, fault(DecimalFault::InvalidDigit)},
      {"+5", R, fault(DecimalFault::InvalidDigit)},
      {"+", R, fault(DecimalFault::InvalidDigit)},
      {"", R, fault(DecimalFault::Empty)},
      {"5", R, 5},
      {"18446744073709551616", R, fault(DecimalFault::Overflow)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.plus == A ? " (+ allowed)" : " (+ refused)"));
    EXPECT_EQ(parse_u64_decimal(c.text, c.plus), c.want);
  }
}

TEST(Decimal, PlusIsAllowedUnlessRefused) { EXPECT_EQ(parse_u64_decimal("+9"), 9u); }

}  // namespace
}  // namespace qel::platform

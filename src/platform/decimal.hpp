// The one reader of unsigned decimal numbers; each caller words its own refusals.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/result.hpp"

namespace qel::platform {

enum class DecimalFault {
  Empty,         // no digits (after the sign, where one is taken)
  InvalidDigit,  // a byte that is not an ASCII digit; wins over Overflow
  Overflow,      // the digits name a value above 2^64 - 1
};

enum class LeadingPlus { Allowed, Refused };

// One or more ASCII digits and nothing else, leading zeros allowed, optionally after
// one "+". No white space is skipped.
qel::Result<std::uint64_t, DecimalFault> parse_u64_decimal(std::string_view text,
                                                             LeadingPlus plus = LeadingPlus::Allowed);

}  // namespace qel::platform

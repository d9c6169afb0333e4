// Two text operations of the node's HTTP front: the reader of a request's Range
// header, and the escaping of text placed into HTML message pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qel::daemon::webserve {

// The whole body is served (200).
struct NoRange {
  bool operator==(const NoRange&) const = default;
};
// One part, end inclusive, start <= end < body length (206).
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};
// Nothing of the body can be given (416).
struct Unsatisfiable {
  bool operator==(const Unsatisfiable&) const = default;
};
using RangeAnswer = std::variant<NoRange, ByteRange, Unsatisfiable>;

// A single "bytes=" range; a header that cannot be used falls back to the whole body.
RangeAnswer parse_range(std::uint64_t body_len, std::optional<std::string_view> header);

// The five characters " & ' < > as entities; everything else unchanged.
std::string escape_html(std::string_view text);

}  // namespace qel::daemon::webserve

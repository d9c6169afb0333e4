#include "daemon/servehost/webserve.hpp"

#include <algorithm>

#include "platform/decimal.hpp"
#include "proto/text.hpp"

namespace qel::daemon::webserve {

namespace {

std::optional<std::uint64_t> number(std::string_view t) {
  auto v = platform::parse_u64_decimal(t, platform::LeadingPlus::Allowed);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

RangeAnswer parse_range(std::uint64_t body_len, std::optional<std::string_view> header) {
  if (!header) return NoRange{};
  std::string_view t = proto::text::trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (!t.starts_with(unit)) return NoRange{};
  std::string_view set = proto::text::trim(t.substr(unit.size()));
  if (set.find(',') != std::string_view::npos) return NoRange{};
  const auto dash = set.find('-');
  if (dash == std::string_view::npos) return NoRange{};
  std::string_view first = proto::text::trim(set.substr(0, dash));
  std::string_view last = proto::text::trim(set.substr(dash + 1));

  if (!first.empty()) {
    auto start = number(first);
    if (!start) return NoRange{};
    if (*start >= body_len) return Unsatisfiable{};
    if (last.empty()) return ByteRange{*start, body_len - 1};
    auto end = number(last);
    if (!end || *end < *start) return NoRange{};
    return ByteRange{*start, std::min(*end, body_len - 1)};
  }
  if (last.empty()) return NoRange{};
  auto n = number(last);
  if (!n) return NoRange{};
  if (body_len == 0 || *n == 0) return Unsatisfiable{};
  return ByteRange{*n > body_len ? 0 : body_len - *n, body_len - 1};
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qel::daemon::webserve

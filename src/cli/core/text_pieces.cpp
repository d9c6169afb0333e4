#include "cli/core/text_pieces.hpp"

#include "proto/text.hpp"

namespace qel::cli {

std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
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
  for (;;) {
    auto dot = text.find('.', start);
    auto piece =
        proto::text::trim(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      const auto d = static_cast<std::uint64_t>(c - '0');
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

}  // namespace qel::cli

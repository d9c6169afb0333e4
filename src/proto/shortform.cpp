#include "proto/shortform.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::proto::shortform {

namespace {

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::size_t count_backticks(std::string_view s, std::size_t at) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] == '`') ++n;
  return n;
}

bool inside(const std::vector<CodeRange>& ranges, std::size_t pos) {
  for (const auto& r : ranges)
    if (r.start <= pos && pos < r.end) return true;
  return false;
}

std::vector<CodeRange> fenced_ranges(std::string_view text) {
  std::vector<CodeRange> out;
  bool open = false;
  std::size_t open_at = 0, open_count = 0;
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t nl = text.find('\n', line);
    const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view body = text::trim_start(text.substr(line, line_end - line));
    const std::size_t ticks = count_backticks(body, 0);
    if (!open) {
      if (ticks >= 3) {
        open = true;
        open_at = line;
        open_count = ticks;
      }
    } else if (ticks >= open_count) {
      out.push_back({open_at, line_end});
      open = false;
    }
    line = line_end;
  }
  if (open) out.push_back({open_at, text.size()});
  return out;
}

}  // namespace

std::vector<CodeRange> code_ranges(std::string_view text) {
  std::vector<CodeRange> fenced = fenced_ranges(text);
  std::vector<CodeRange> out = fenced;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`' || inside(fenced, i)) {
      ++i;
      continue;
    }
    const std::size_t n = count_backticks(text, i);
    if (i + n >= text.size()) break;
    std::size_t j = i + n;
    std::optional<std::size_t> close;
    while (j < text.size() && text[j] != '\n') {
      if (text[j] != '`') {
        ++j;
        continue;
      }
      const std::size_t m = count_backticks(text, j);
      if (m == n) {
        close = j;
        break;
      }
      j += m;
    }
    if (close) {
      out.push_back({i, *close + n});
      i = *close + n;
    } else {
      i += n;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
  return out;
}

std::optional<std::size_t> find_outside_code(std::string_view text, std::string_view marker, std::size_t from,
                                             const std::vector<CodeRange>& ranges) {
  while (from <= text.size()) {
    const std::size_t at = text.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (!inside(ranges, at)) return at;
    from = at + 2;
  }
  return std::nullopt;
}

std::vector<std::string> split_head_list(std::string_view head) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = head.find(',', start);
    const std::string_view piece =
        text::trim(head.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<ShortformSpan> parse_spans(std::string_view text) {
  const auto ranges = code_ranges(text);
  std::vector<ShortformSpan> out;
  std::size_t pos = 0;
  while (true) {
    auto open = find_outside_code(text, "@<", pos, ranges);
    if (!open) break;
    auto close = find_outside_code(text, "@>", *open + 2, ranges);
    if (!close) break;
    const std::string_view inner = text.substr(*open + 2, *close - (*open + 2));
    const std::size_t sp = inner.find(' ');
    const std::string_view head = sp == std::string_view::npos ? inner : inner.substr(0, sp);
    const std::string_view rest = sp == std::string_view::npos ? std::string_view{} : inner.substr(sp + 1);
    auto heads = split_head_list(head);
    if (!heads.empty() && !blank(rest)) out.push_back({std::move(heads), std::string(rest)});
    pos = *close + 2;
  }
  return out;
}

std::vector<ShortformStatement> split_statements(std::string_view text) {
  const auto ranges = code_ranges(text);
  std::vector<std::size_t> marks;
  std::size_t from = 0;
  while (auto at = find_outside_code(text, ";;", from, ranges)) {
    marks.push_back(*at);
    from = *at + 2;
  }
  std::vector<ShortformStatement> out;
  std::size_t k = 0;
  for (; k + 1 < marks.size(); k += 2) {
    const std::string_view body = text.substr(marks[k] + 2, marks[k + 1] - (marks[k] + 2));
    if (!blank(body)) out.push_back({std::string(body), false});
  }
  if (k < marks.size()) {
    const std::string_view body = text.substr(marks[k] + 2);
    if (!blank(body)) out.push_back({std::string(body), true});
  }
  return out;
}

}  // namespace qel::proto::shortform

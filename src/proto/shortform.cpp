/*
 * Finds dispatch tags and seal statements in text and passes over markers that lie in Markdown
 * code. Both parsers first compute the code ranges, fenced blocks before inline spans, and then
 * look for their markers from left to right outside those ranges. Positions are byte offsets into
 * the text, and the results own copies of what they found.
 */
#include "proto/shortform.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::proto::shortform {

namespace {

std::size_t backtick_run(std::string_view s, std::size_t at) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] == '`') ++n;
  return n;
}

bool in_ranges(std::size_t pos, const std::vector<CodeRange>& code) {
  return std::any_of(code.begin(), code.end(), [&](const CodeRange& r) { return r.first <= pos && pos < r.second; });
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A fence opens at a line that starts, after white space, with three or more backticks, and closes
// at a line that starts with at least as many. Each range takes in both fence lines whole, and a
// fence left open runs to the end of the text.
std::vector<CodeRange> fenced_ranges(std::string_view text) {
  std::vector<CodeRange> out;
  bool open = false;
  std::size_t open_start = 0, open_count = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(line_start, line_end - line_start);
    std::string_view body = text::trim_start(line);
    std::size_t count = backtick_run(body, 0);
    if (!open) {
      if (count >= 3) {
        open = true;
        open_start = line_start;
        open_count = count;
      }
    } else if (count >= open_count) {
      out.emplace_back(open_start, line_end);
      open = false;
    }
    line_start = line_end;
  }
  if (open) out.emplace_back(open_start, text.size());
  return out;
}

}  // namespace

std::vector<CodeRange> code_ranges(std::string_view text) {
  std::vector<CodeRange> out = fenced_ranges(text);
  // Inline spans are added to `out` during the scan, so the test for fenced code needs its own
  // copy.
  const std::vector<CodeRange> fenced = out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`' || in_ranges(i, fenced)) {
      ++i;
      continue;
    }
    const std::size_t n = backtick_run(text, i);
    if (i + n >= text.size()) break;
    std::size_t j = i + n;
    std::optional<std::size_t> close;
    while (j < text.size() && text[j] != '\n') {
      if (text[j] != '`') {
        ++j;
        continue;
      }
      std::size_t m = backtick_run(text, j);
      // Only a run of the same length closes a span, and only on the same line. In "``a`b``" the
      // single backtick at 3 is skipped, the pair at 5 closes, and the range is [0, 7).
      if (m == n) {
        close = j;
        break;
      }
      j += m;
    }
    if (close) {
      out.emplace_back(i, *close + n);
      i = *close + n;
    } else {
      // A run without a partner is plain text; only its own backticks are skipped, so a later run
      // can still open a span.
      i += n;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::size_t> find_outside_code(std::string_view text, std::string_view marker, std::size_t from,
                                             const std::vector<CodeRange>& code) {
  while (from <= text.size()) {
    std::size_t at = text.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (!in_ranges(at, code)) return at;
    // Steps over both bytes of the marker found in code, which relies on markers being two bytes
    // long.
    from = at + 2;
  }
  return std::nullopt;
}

std::vector<std::string> split_head_list(std::string_view head) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes head.size() so that a trailing comma ends in one empty piece, which is
  // dropped: "a, ,b," gives a and b.
  while (start <= head.size()) {
    std::size_t comma = head.find(',', start);
    std::size_t end = comma == std::string_view::npos ? head.size() : comma;
    std::string_view piece = text::trim(head.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// "@<a,b hi@>" gives the heads a and b and the rest "hi". The head ends at the first space, so
// "@<a, b hi@>" has the single head a and the rest "b hi". A tag without heads or with a blank
// rest is dropped, and the search goes on after it; a tag never closed ends the search.
std::vector<ShortformSpan> parse_spans(std::string_view text) {
  const auto code = code_ranges(text);
  std::vector<ShortformSpan> out;
  std::size_t pos = 0;
  while (true) {
    auto open = find_outside_code(text, "@<", pos, code);
    if (!open) break;
    auto close = find_outside_code(text, "@>", *open + 2, code);
    if (!close) break;
    std::string_view inner = text.substr(*open + 2, *close - *open - 2);
    std::size_t space = inner.find(' ');
    std::string_view head = space == std::string_view::npos ? inner : inner.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : inner.substr(space + 1);
    auto heads = split_head_list(head);
    if (!heads.empty() && !blank(rest)) out.push_back({std::move(heads), std::string(rest)});
    pos = *close + 2;
  }
  return out;
}

std::vector<ShortformStatement> split_statements(std::string_view text) {
  const auto code = code_ranges(text);
  std::vector<std::size_t> marks;
  std::size_t from = 0;
  while (auto at = find_outside_code(text, ";;", from, code)) {
    marks.push_back(*at);
    from = *at + 2;
  }
  std::vector<ShortformStatement> out;
  // Marks are taken in pairs, so text between the second and third mark belongs to no statement.
  // With three marks, the first two enclose a statement and the last opens an unterminated one.
  for (std::size_t k = 0; k + 1 < marks.size(); k += 2) {
    std::string_view s = text.substr(marks[k] + 2, marks[k + 1] - marks[k] - 2);
    if (!blank(s)) out.push_back({std::string(s), false});
  }
  if (marks.size() % 2 == 1) {
    std::string_view s = text.substr(marks.back() + 2);
    if (!blank(s)) out.push_back({std::string(s), true});
  }
  return out;
}

}  // namespace qel::proto::shortform

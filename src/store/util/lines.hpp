// Line readers shared by the stores. Nothing here writes or reports:
// what cannot be read or parsed is left out.
//
// The line rule: a line ends at a line feed, less one carriage return right before it;
// the last line needs no line feed; the empty text has no lines.
#pragma once

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::store {

std::vector<std::string_view> split_lines(std::string_view text);
// Each line trimmed of Unicode White_Space; blank lines dropped.
std::vector<std::string> trimmed_lines(std::string_view text);
// Lines of zero length dropped; the others as they stand.
std::vector<std::string> nonempty_lines(std::string_view text);
// Nothing but Unicode White_Space.
bool line_is_blank(std::string_view line);

// One record per non-blank line that `parse` (line -> optional-like) reads; the
// untrimmed line is handed over, and lines that fail are skipped.
template <class T, class Parse>
std::vector<T> parse_jsonl(std::string_view text, Parse&& parse) {
  std::vector<T> out;
  for (std::string_view line : split_lines(text)) {
    if (line_is_blank(line)) continue;
    if (auto r = parse(line)) out.push_back(std::move(*r));
  }
  return out;
}

// Every line of the file, blank ones included, up to the end or the first read error
// (a line that is not valid UTF-8 counts as one). The file is closed.
std::vector<std::string> read_lines(std::ifstream file);
// As read_lines, each line parsed as it stands (a blank line fails like any other).
template <class T, class Parse>
std::vector<T> read_jsonl(std::ifstream file, Parse&& parse) {
  std::vector<T> out;
  for (const auto& line : read_lines(std::move(file)))
    if (auto r = parse(std::string_view(line))) out.push_back(std::move(*r));
  return out;
}

}  // namespace qel::store

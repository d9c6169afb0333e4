// Short forms an agent writes into its own output: dispatch spans "@<head rest@>" and
// seal statements between ";;" marks (or after a last bare ";;"). Markers inside
// Markdown code, fenced blocks or inline spans, do not count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::proto::shortform {

// Half-open byte range [start, end) of Markdown code.
struct CodeRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CodeRange&) const = default;
};

struct ShortformSpan {
  std::vector<std::string> heads;
  std::string rest;
  bool operator==(const ShortformSpan&) const = default;
};

struct ShortformStatement {
  std::string text;
  bool unterminated = false;
  bool operator==(const ShortformStatement&) const = default;
};

// Fenced blocks (backtick fences only) and inline code spans, sorted by start.
std::vector<CodeRange> code_ranges(std::string_view text);

// First occurrence of the two-byte `marker` at or after `from` whose first byte lies
// in no code range.
std::optional<std::size_t> find_outside_code(std::string_view text, std::string_view marker, std::size_t from,
                                             const std::vector<CodeRange>& ranges);

std::vector<ShortformSpan> parse_spans(std::string_view text);
std::vector<ShortformStatement> split_statements(std::string_view text);

// The head split at commas, each item trimmed, empty items dropped.
std::vector<std::string> split_head_list(std::string_view head);

}  // namespace qel::proto::shortform

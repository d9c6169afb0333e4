// The two short forms an agent writes into its own output: the dispatch tag
// "@<head rest@>" (a message for the endpoints of its head) and the seal mark, a
// statement between two ";;" or after a last bare ";;". Markers inside Markdown code
// (fenced blocks and inline spans) do not count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::proto::shortform {

// Half-open byte range [first, second) of Markdown code.
using CodeRange = std::pair<std::size_t, std::size_t>;

struct ShortformSpan {
  std::vector<std::string> heads;  // never empty, each trimmed and not empty
  std::string rest;                // never blank, as written
  bool operator==(const ShortformSpan&) const = default;
};

struct ShortformStatement {
  std::string text;  // never blank, as written
  bool unterminated = false;
  bool operator==(const ShortformStatement&) const = default;
};

// Fenced blocks then inline spans, sorted by start.
std::vector<CodeRange> code_ranges(std::string_view text);
// The first two-byte `marker` at or after `from` whose first byte is outside code.
std::optional<std::size_t> find_outside_code(std::string_view text, std::string_view marker, std::size_t from,
                                             const std::vector<CodeRange>& code);
std::vector<ShortformSpan> parse_spans(std::string_view text);
std::vector<ShortformStatement> split_statements(std::string_view text);
// Split at commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> split_head_list(std::string_view head);

}  // namespace qel::proto::shortform

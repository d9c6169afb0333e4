// The endpoint picker's fuzzy filter: a pattern of space-separated atoms (fuzzy,
// substring, prefix, suffix, exact, each optionally negated) scored against one
// candidate text. Letters match regardless of case, and a plain letter in an atom
// also matches the letter with a diacritic unless the atom itself holds one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli::picker::fuzzy {

enum class AtomKind : std::uint8_t { Fuzzy, Substring, Prefix, Suffix, Exact };

struct Atom {
  std::u32string text;  // case folded; diacritics stripped unless `keep_marks`
  AtomKind kind = AtomKind::Fuzzy;
  bool negated = false;
  bool keep_marks = false;
};

struct Pattern {
  std::vector<Atom> atoms;
};

Pattern parse(std::string_view text);
// The candidate's score when it matches every atom (higher is better); none otherwise.
// A pattern without atoms matches everything with score 0.
std::optional<std::uint32_t> score(const Pattern& pattern, std::string_view candidate);

// Positions (into `candidates`) of the matches, highest score first, ties in input order.
std::vector<std::size_t> filter(std::string_view pattern, const std::vector<std::string_view>& candidates);

}  // namespace qel::cli::picker::fuzzy

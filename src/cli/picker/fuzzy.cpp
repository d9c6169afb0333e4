#include "cli/picker/fuzzy.hpp"

#include <algorithm>
#include <limits>

#include "platform/utf8.hpp"

namespace qel::cli::picker::fuzzy {

namespace {

// Base letters of Latin-1 U+00C0..U+00FF; '\0' keeps the character.
using namespace std::string_view_literals;
constexpr std::string_view kLatin1Base =
    "AAAAAA\0CEEEEIIII\0NOOOOO\0OUUUUY\0\0aaaaaa\0ceeeeiiii\0nooooo\0ouuuuy\0y"sv;
static_assert(kLatin1Base.size() == 64);

// The base letter of U+0100..U+017F, by ranges of the block.
char32_t latin_ext_base(char32_t c) {
  struct Range {
    char32_t lo, hi;
    char base;
  };
  static constexpr Range kRanges[] = {
      {0x100, 0x105, 'a'}, {0x106, 0x10D, 'c'}, {0x10E, 0x111, 'd'}, {0x112, 0x11B, 'e'}, {0x11C, 0x123, 'g'},
      {0x124, 0x127, 'h'}, {0x128, 0x131, 'i'}, {0x134, 0x135, 'j'}, {0x136, 0x137, 'k'}, {0x139, 0x142, 'l'},
      {0x143, 0x149, 'n'}, {0x14C, 0x151, 'o'}, {0x154, 0x159, 'r'}, {0x15A, 0x161, 's'}, {0x162, 0x167, 't'},
      {0x168, 0x173, 'u'}, {0x174, 0x175, 'w'}, {0x176, 0x178, 'y'}, {0x179, 0x17E, 'z'}, {0x17F, 0x17F, 's'},
  };
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return static_cast<char32_t>(r.base);
  return 0;
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  const bool even_upper = (c >= 0x100 && c < 0x138) || (c >= 0x14A && c < 0x178);
  const bool odd_upper = (c >= 0x139 && c < 0x149) || (c >= 0x179 && c < 0x17F);
  if ((even_upper && c % 2 == 0) || (odd_upper && c % 2 == 1)) return c + 1;
  return c;
}

char32_t strip_mark(char32_t c) {
  if (c >= 0xC0 && c <= 0xFF) {
    char b = kLatin1Base[c - 0xC0];
    return b ? static_cast<char32_t>(b) : c;
  }
  if (c >= 0x100 && c <= 0x17F)
    if (char32_t b = latin_ext_base(c)) return b;
  return c;
}

bool has_mark(char32_t c) { return strip_mark(c) != c && strip_mark(lower(c)) != lower(c); }

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = platform::utf8::decode_utf8(s, i);
    out.push_back(d.ch);
    i += d.len;
  }
  return out;
}

bool is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}
bool is_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || lower(c) != c; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

constexpr int kMatch = 16;
constexpr int kBoundary = 8;
constexpr int kCamel = 7;
constexpr int kConsecutive = 4;
constexpr int kGapStart = -3;
constexpr int kGapExtension = -1;
constexpr int kFirstCharFactor = 2;

// A match at the start of a word (after a separator, at a case or digit change, or
// at the very start) is worth more.
int position_bonus(const std::u32string& raw, std::size_t i) {
  if (i == 0) return kBoundary;
  char32_t prev = raw[i - 1], cur = raw[i];
  if (!is_word_char(prev) && is_word_char(cur)) return kBoundary;
  if (!is_upper(prev) && is_upper(cur) && !is_digit(prev)) return kCamel;
  if (!is_digit(prev) && is_digit(cur)) return kCamel;
  return 0;
}

struct Candidate {
  std::u32string raw;
  std::u32string folded;    // lower case, marks kept
  std::u32string stripped;  // lower case, marks stripped
};

const std::u32string& view_for(const Candidate& c, const Atom& a) { return a.keep_marks ? c.folded : c.stripped; }

std::optional<int> fuzzy_score(const Candidate& cand, const Atom& atom) {
  const auto& hay = view_for(cand, atom);
  const auto& needle = atom.text;
  const std::size_t n = hay.size(), m = needle.size();
  if (m == 0) return 0;
  if (m > n) return std::nullopt;
  constexpr int kNone = std::numeric_limits<int>::min() / 2;
  // best[j][i]: the best score of needle[0..j] with needle[j] taken at hay[i].
  std::vector<std::vector<int>> best(m, std::vector<int>(n, kNone));
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      if (hay[i] != needle[j]) continue;
      int bonus = position_bonus(cand.raw, i);
      if (j == 0) {
        best[j][i] = kMatch + bonus * kFirstCharFactor;
        continue;
      }
      int prev = kNone;
      for (std::size_t k = j - 1; k < i; ++k) {
        if (best[j - 1][k] == kNone) continue;
        int s = best[j - 1][k];
        if (k + 1 == i)
          s += kConsecutive;
        else
          s += kGapStart + kGapExtension * static_cast<int>(i - k - 2);
        prev = std::max(prev, s);
      }
      if (prev != kNone) best[j][i] = prev + kMatch + bonus;
    }
  }
  int top = kNone;
  for (int s : best[m - 1]) top = std::max(top, s);
  if (top == kNone) return std::nullopt;
  return top;
}

int run_score(const Candidate& cand, std::size_t start, std::size_t len) {
  return static_cast<int>(len) * kMatch + position_bonus(cand.raw, start) * kFirstCharFactor +
         static_cast<int>(len > 0 ? len - 1 : 0) * kConsecutive;
}

std::optional<int> atom_score(const Candidate& cand, const Atom& atom) {
  const auto& hay = view_for(cand, atom);
  const auto& needle = atom.text;
  const std::size_t n = hay.size(), m = needle.size();
  switch (atom.kind) {
    case AtomKind::Fuzzy: return fuzzy_score(cand, atom);
    case AtomKind::Substring: {
      std::optional<int> top;
      for (std::size_t at = hay.find(needle); at != std::u32string::npos; at = hay.find(needle, at + 1)) {
        int s = run_score(cand, at, m);
        if (!top || s > *top) top = s;
        if (m == 0) break;
      }
      return top;
    }
    case AtomKind::Prefix:
      if (m <= n && hay.compare(0, m, needle) == 0) return run_score(cand, 0, m);
      return std::nullopt;
    case AtomKind::Suffix:
      if (m <= n && hay.compare(n - m, m, needle) == 0) return run_score(cand, n - m, m);
      return std::nullopt;
    case AtomKind::Exact:
      if (hay == needle) return run_score(cand, 0, m);
      return std::nullopt;
  }
  return std::nullopt;
}

// One atom from its characters, each with whether a backslash made it literal.
Atom make_atom(std::u32string t, std::vector<bool> literal) {
  Atom a;
  auto drop_front = [&] {
    t.erase(0, 1);
    literal.erase(literal.begin());
  };
  if (!t.empty() && t.front() == U'!' && !literal.front()) {
    a.negated = true;
    drop_front();
  }
  bool prefix = false, suffix = false, substring = false;
  if (!t.empty() && t.front() == U'^' && !literal.front()) {
    prefix = true;
    drop_front();
  } else if (!t.empty() && t.front() == U'\'' && !literal.front()) {
    substring = true;
    drop_front();
  }
  if (!t.empty() && t.back() == U'$' && !literal.back()) {
    suffix = true;
    t.pop_back();
    literal.pop_back();
  }
  if (prefix && suffix)
    a.kind = AtomKind::Exact;
  else if (prefix)
    a.kind = AtomKind::Prefix;
  else if (suffix)
    a.kind = AtomKind::Suffix;
  else if (substring || a.negated)
    a.kind = AtomKind::Substring;
  else
    a.kind = AtomKind::Fuzzy;
  for (char32_t c : t)
    if (has_mark(c)) a.keep_marks = true;
  for (char32_t& c : t) c = a.keep_marks ? lower(c) : strip_mark(lower(c));
  a.text = std::move(t);
  return a;
}

}  // namespace

Pattern parse(std::string_view text) {
  Pattern p;
  const std::u32string chars = decode(text);
  std::u32string cur;
  std::vector<bool> literal;
  auto flush = [&] {
    if (!cur.empty()) {
      Atom a = make_atom(std::move(cur), std::move(literal));
      // A bare marker ("!", "^", "'", "$") holds nothing to match.
      if (!a.text.empty()) p.atoms.push_back(std::move(a));
    }
    cur.clear();
    literal.clear();
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == U' ') {
      flush();
      continue;
    }
    if (c == U'\\' && i + 1 < chars.size()) {
      char32_t nx = chars[i + 1];
      if (nx == U' ' || nx == U'!' || nx == U'^' || nx == U'\'' || nx == U'$' || nx == U'\\') {
        cur.push_back(nx);
        literal.push_back(true);
        ++i;
        continue;
      }
    }
    cur.push_back(c);
    literal.push_back(false);
  }
  flush();
  return p;
}

std::optional<std::uint32_t> score(const Pattern& pattern, std::string_view candidate) {
  Candidate c;
  c.raw = decode(candidate);
  c.folded.reserve(c.raw.size());
  c.stripped.reserve(c.raw.size());
  for (char32_t ch : c.raw) {
    c.folded.push_back(lower(ch));
    c.stripped.push_back(strip_mark(lower(ch)));
  }
  int total = 0;
  for (const auto& atom : pattern.atoms) {
    auto s = atom_score(c, atom);
    if (atom.negated) {
      if (s) return std::nullopt;
      continue;
    }
    if (!s) return std::nullopt;
    total += *s;
  }
  return static_cast<std::uint32_t>(std::max(total, 0));
}

std::vector<std::size_t> filter(std::string_view pattern, const std::vector<std::string_view>& candidates) {
  const Pattern p = parse(pattern);
  std::vector<std::pair<std::uint32_t, std::size_t>> hits;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (auto s = score(p, candidates[i])) hits.emplace_back(*s, i);
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

}  // namespace qel::cli::picker::fuzzy

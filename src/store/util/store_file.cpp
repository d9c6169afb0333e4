#include "store/util/store_file.hpp"

#include <algorithm>

#include "store/util/util.hpp"

namespace qel::store {

namespace store_file_scan {

// The scan runs over a text the JSON reader has accepted, so it needs no checks of its
// own: it only finds where each top-level key and value ends.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// From the opening quote to just after the closing one; `escaped` when the text holds
// an escape.
std::size_t skip_string(std::string_view t, std::size_t i, bool& escaped) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      escaped = true;
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

std::size_t skip_value(std::string_view t, std::size_t i) {
  bool escaped = false;
  if (i < t.size() && t[i] == '"') return skip_string(t, i, escaped);
  std::size_t depth = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i, escaped) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_space(c))) {
      return i;
    }
  }
  return i;
}

}  // namespace store_file_scan

std::optional<std::string> foreign_record_members(std::string_view text, std::span<const std::string_view> known,
                                                  std::string_view record) {
  using namespace store_file_scan;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<std::string_view> found;
  for (i = skip_space(text, i + 1); i < text.size() && text[i] == '"';) {
    bool escaped = false;
    const std::size_t end = skip_string(text, i, escaped);
    // An escaped key may spell a member's name: not foreign.
    if (escaped || end < i + 2) return std::nullopt;
    const std::string_view key = text.substr(i + 1, end - i - 2);
    if (std::find(known.begin(), known.end(), key) != known.end()) return std::nullopt;
    found.push_back(key);
    i = skip_space(text, end);
    if (i < text.size() && text[i] == ':') ++i;
    i = skip_space(text, skip_value(text, skip_space(text, i)));
    if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
  }
  if (found.empty()) return std::nullopt;  // {}: the empty record
  std::string why = "holds no member of struct " + std::string(record) + " (found ";
  constexpr std::size_t shown = 3;
  for (std::size_t k = 0; k < found.size() && k < shown; ++k)
    why += (k ? ", `" : "`") + std::string(found[k]) + "`";
  if (found.size() > shown) why += ", …";
  return why + ")";
}

std::optional<std::string> store_file_damage(const std::filesystem::path& path, std::string_view what,
                                             std::optional<std::string> (*cause_of)(std::string_view text)) {
  auto cause = unreadable_cause(path, cause_of);
  if (!cause) return std::nullopt;
  return std::string(what) + " unreadable at " + path.string() + ": " + *cause;
}

}  // namespace qel::store

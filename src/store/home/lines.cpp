/*
 * Splits text into lines and filters lists of names and paths. split_lines does the cutting for
 * the trimmed and non-empty variants, which differ only in what they drop; read_lines applies the
 * same line-ending rule to a stream. The filters at the end build new lists and keep the input
 * order.
 */
#include "store/home/lines.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::store {

// The views point into `text`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": a
// final line feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(at));  // a carriage return at the very end stays
      break;
    }
    std::string_view line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

bool line_is_blank(std::string_view line) { return proto::text::trim(line).empty(); }

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text))
    if (auto t = proto::text::trim(line); !t.empty()) out.emplace_back(t);
  return out;
}

// Unlike trimmed_lines, a line of spaces is kept, with its white space untouched.
std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

std::vector<std::string> read_lines(std::ifstream file) {
  std::vector<std::string> out;
  std::string line;
  while (file && std::getline(file, line)) {
    // getline sets eof when the last line has no line feed; its carriage return then stays, as in
    // split_lines.
    if (!file.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    // The first line that is not valid UTF-8 ends the reading; the lines before it are still
    // returned.
    if (!proto::text::is_valid_utf8(line)) break;
    out.push_back(std::move(line));
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    line.clear();
  }
  return out;
}

}  // namespace qel::store

namespace qel::store::monic {
// Order and duplicates follow `first`; "monics/a" present in both lists comes out as "a", and
// shared names without the prefix are dropped.
std::vector<std::string> common_monic_names(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "monics/";
  for (const auto& name : first) {
    if (std::find(second.begin(), second.end(), name) == second.end()) continue;
    if (name.starts_with(kPrefix)) out.push_back(name.substr(kPrefix.size()));
  }
  return out;
}
}  // namespace qel::store::monic

namespace qel::store::projindex {
std::vector<std::string> project_pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& [key, value] : pairs)
    if (key.starts_with("p-")) out.push_back(key + ":" + value);
  return out;
}
}  // namespace qel::store::projindex

namespace qel::store::syncmerge {
std::vector<std::string> without_conflict_copies(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!p.starts_with(".conflicts")) out.push_back(p);
  return out;
}
}  // namespace qel::store::syncmerge

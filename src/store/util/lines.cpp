/*
 * Splits text or a file into lines for the store readers. split_lines returns views into the
 * caller's text, which must outlive them; the other functions return copies.
 */
#include "store/util/lines.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::store {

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
    // Only one carriage return goes: "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // After a final line feed this equals the size and the loop ends, so "a\n" is one line, not
    // two.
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
    // End of file here means no line feed ended the line, so its carriage return stays, as in
    // split_lines.
    if (!file.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (!proto::text::is_valid_utf8(line)) break;
    out.push_back(std::move(line));
    line.clear();
  }
  return out;
}

}  // namespace qel::store

/*
 * Decides, one decoded code point at a time, whether a text can be a single path component.
 */
#include "store/util/segment.hpp"

#include "proto/text.hpp"

namespace qel::store {

bool is_safe_segment(std::string_view text) {
  if (text == "." || text == "..") return false;
  bool blank = true;
  for (std::size_t i = 0; i < text.size();) {
    auto c = proto::text::decode_utf8(text, i);
    if (!c.valid) return false;
    char32_t ch = c.ch;
    if (ch < 0x20 || (ch >= 0x7f && ch <= 0x9f) || ch == U'/' || ch == U':' || ch == U'\\') return false;
    if (!proto::text::is_white_space(ch)) blank = false;
    i += c.len;
  }
  // Empty text skips the loop with blank still true, so it is refused too.
  return !blank;
}

}  // namespace qel::store

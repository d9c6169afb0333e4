#include "wire/codec/unicode_upper.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::wire::unicode_upper {

void append_upper(std::string& out, char32_t ch) {
  const UpperRow* begin = kUpperRows;
  const UpperRow* end = kUpperRows + kUpperRowCount;
  const UpperRow* it =
      std::lower_bound(begin, end, ch, [](const UpperRow& r, char32_t c) { return r.cp < c; });
  if (it == end || it->cp != ch) {
    proto::text::append_utf8(out, ch);
    return;
  }
  for (char32_t u : it->up) {
    if (u == 0) break;
    proto::text::append_utf8(out, u);
  }
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = proto::text::decode_utf8(text, pos);
    append_upper(out, c.valid ? c.ch : proto::text::replacement_char);
    pos += c.len;
  }
  return out;
}

}  // namespace qel::wire::unicode_upper

// Newline-delimited JSON framing of mesh streams: one compact record per line.
//
// Include only from .cpp files: it pulls in the record codec framework.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json_codec.hpp"

namespace qel::proto::ndjson {

// What one stream may hold of a line whose line feed has not arrived yet. A peer that
// sends more without a line feed loses that line: it is dropped up to its line feed.
inline constexpr std::size_t kMaxLineBuffer = 16 * 1024 * 1024;

// A stream's line buffer, kept by the loop that reads the stream.
struct LineBuffer {
  std::string bytes;        // the beginning of a line whose line feed has not arrived
  bool overflowed = false;  // a line passed kMaxLineBuffer and was dropped (stays set)
  bool skipping = false;    // the rest of that line is still being dropped
};

// The bytes of one line: the compact form and one line feed.
std::string encode_line(const json::JsonValue& v);
std::string encode_line(const json::ordered_json& v);
template <class T>
std::string encode(const T& record) {
  return encode_line(json::Codec<T>::write(record));
}

// Appends `chunk` and calls `on_line` with every complete line (without its line feed),
// in order; the unfinished rest stays in the buffer.
template <class F>
void take_lines(LineBuffer& buf, std::string_view chunk, F&& on_line) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    std::size_t lf = chunk.find('\n', pos);
    if (buf.skipping) {
      if (lf == std::string_view::npos) return;
      buf.skipping = false;
      pos = lf + 1;
      continue;
    }
    if (lf == std::string_view::npos) {
      std::string_view rest = chunk.substr(pos);
      if (buf.bytes.size() + rest.size() > kMaxLineBuffer) {
        buf.bytes.clear();
        buf.bytes.shrink_to_fit();
        buf.overflowed = true;
        buf.skipping = true;
        return;
      }
      buf.bytes.append(rest);
      return;
    }
    std::string_view piece = chunk.substr(pos, lf - pos);
    if (buf.bytes.empty()) {
      on_line(piece);
    } else {
      buf.bytes.append(piece);
      std::string line = std::move(buf.bytes);
      buf.bytes.clear();
      on_line(std::string_view(line));
    }
    pos = lf + 1;
  }
}

// The records of the complete lines now in the buffer; a line that does not read as a T
// is dropped without a trace.
template <class T>
std::vector<T> decode_lines(LineBuffer& buf, std::string_view chunk) {
  std::vector<T> out;
  take_lines(buf, chunk, [&](std::string_view line) {
    auto r = json::parse_record<T>(line);
    if (r) out.push_back(std::move(*r));
  });
  return out;
}

// The same over a bare byte buffer. Past the bound the buffer is emptied; the rest of
// that line then reads as a line of its own (and is most likely dropped).
template <class T>
std::vector<T> decode_lines(std::string& buffer, std::string_view chunk) {
  LineBuffer buf;
  buf.bytes = std::move(buffer);
  auto out = decode_lines<T>(buf, chunk);
  buffer = std::move(buf.bytes);
  return out;
}

}  // namespace qel::proto::ndjson

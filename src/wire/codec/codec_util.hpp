// Shared pieces of the local message codecs: base64 text fields, text cleaning, and
// the read/write entry points that every record family instantiates.
//
// This header stays light; the codec machinery is in codec_util_impl.hpp, which only
// .cpp files include.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
template <class E>
struct EnumDef;
}  // namespace qel::proto::json

namespace qel::wire {

// Standard alphabet, always padded to a multiple of four.
std::string base64_encode(std::string_view bytes);

// Strict decoding: canonical padding required, non-zero trailing bits refused. The
// error is the decoder's reason ("Invalid symbol 45, offset 3." and the like).
qel::Result<std::string, std::string> base64_decode(std::string_view text);

// A bytes field (keys ending "_b64"). The record keeps the base64 text as it came;
// the side that uses the bytes decodes them and reports a bad text itself.
struct B64 {
  std::string text;

  static B64 of(std::string_view bytes) { return B64{base64_encode(bytes)}; }
  qel::Result<std::string, std::string> decode() const { return base64_decode(text); }
  bool operator==(const B64&) const = default;
};

// Text that came from outside as bytes (labels, OS strings), with every invalid
// UTF-8 sequence replaced by U+FFFD, so that writers only ever see valid text.
std::string clean_text(std::string_view bytes);

// Reads a record from a payload value (no positions in errors).
template <class T>
qel::Result<T, proto::json::Error> read_msg(const proto::json::JsonValue& v);

// Reads a record straight from JSON text (errors carry their position).
template <class T>
qel::Result<T, proto::json::Error> parse_msg(std::string_view text);

// The record as a JSON object, keys in declaration order.
template <class T>
proto::json::JsonValue write_msg(const T& rec);

}  // namespace qel::wire

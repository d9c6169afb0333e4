#include "wire/mesh/line_decoder.hpp"

#include "proto/ndjson.hpp"

namespace qel::wire::ndjson {

void LineSplitter::feed(std::string_view bytes,
                        const std::function<void(std::string_view)>& on_line) {
  proto::ndjson::LineBuffer buf;
  buf.bytes = std::move(bytes_);
  buf.overflowed = overflowed_;
  buf.skipping = skipping_;
  proto::ndjson::take_lines(buf, bytes, on_line);
  bytes_ = std::move(buf.bytes);
  overflowed_ = buf.overflowed;
  skipping_ = buf.skipping;
}

}  // namespace qel::wire::ndjson

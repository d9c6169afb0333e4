// Cuts the bytes of a mesh stream into records, one per complete line. A line that
// does not read is dropped without a report; a partial last line waits for more bytes,
// up to the framing's bound on one line.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::wire::ndjson {

class LineSplitter {
 public:
  // Calls `on_line` with every line completed by `bytes`, without its line feed.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
  const std::string& pending() const { return bytes_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::string bytes_;
  bool overflowed_ = false;
  bool skipping_ = false;
};

template <class T>
class LineDecoder {
 public:
  using Reader = qel::Result<T, proto::json::Error> (*)(std::string_view);
  explicit LineDecoder(Reader read) : read_(read) {}

  std::vector<T> decode(std::string_view bytes) {
    std::vector<T> out;
    split_.feed(bytes, [&](std::string_view line) {
      if (auto r = read_(line)) out.push_back(std::move(*r));
    });
    return out;
  }
  const std::string& pending() const { return split_.pending(); }

 private:
  Reader read_;
  LineSplitter split_;
};

}  // namespace qel::wire::ndjson

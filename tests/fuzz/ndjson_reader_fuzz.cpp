// The line reader gives the same records however the bytes are cut into chunks, and
// the same as reading each complete line on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_records.hpp"
#include "fuzz/fuzz_target.hpp"
#include "proto/ndjson.hpp"

namespace qel::fuzz::ndjson_reader_target {

namespace json = qel::proto::json;
namespace ndjson = qel::proto::ndjson;

// Decodes the same bytes three ways, in one call, in varying chunks and line by line, and requires
// equal records and an equal unfinished tail. The first input byte only steers the chunk sizes.
// Each decoded record is then encoded and decoded alone.
#define CHECK(c) \
  do {           \
    if (!(c)) __builtin_trap(); \
  } while (0)

QEL_FUZZ_TARGET(ndjson_reader) {
  if (size < 1) return 0;
  const std::uint8_t seed = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ndjson::LineBuffer whole;
  auto all = ndjson::decode_lines<qel::fuzz::Root>(whole, bytes);

  ndjson::LineBuffer cut;
  std::vector<qel::fuzz::Root> pieces;
  std::size_t pos = 0;
  std::size_t step = 1 + seed % 17;
  while (pos < bytes.size()) {
    std::size_t n = std::min(step, bytes.size() - pos);
    for (auto& r : ndjson::decode_lines<qel::fuzz::Root>(cut, bytes.substr(pos, n))) pieces.push_back(std::move(r));
    pos += n;
    // Sizes stay within 1 to 23 and depend only on the seed, so a failure repeats: seed 0 gives
    // chunks of 1, 8, 11 and so on.
    step = 1 + (step * 7 + seed) % 23;
  }
  CHECK(pieces == all);
  CHECK(cut.bytes == whole.bytes);

  std::vector<qel::fuzz::Root> by_line;
  std::size_t start = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] != '\n') continue;
    // A line that fails to parse is dropped, so decode_lines must also skip it and carry on.
    auto r = json::parse_record<qel::fuzz::Root>(bytes.substr(start, k - start));
    if (r) by_line.push_back(std::move(*r));
    start = k + 1;
  }
  CHECK(by_line == all);
  CHECK(whole.bytes == bytes.substr(start));

  for (auto& r : all) {
    std::string l = ndjson::encode(r);
    // The only newline is the terminator; one inside a string must be escaped, or the record would
    // split in two.
    CHECK(!l.empty() && l.back() == '\n' && l.find('\n') == l.size() - 1);
    ndjson::LineBuffer again;
    auto back = ndjson::decode_lines<qel::fuzz::Root>(again, l);
    CHECK(back.size() == 1 && back[0] == r);
  }
  return 0;
}

}  // namespace qel::fuzz::ndjson_reader_target

#undef CHECK

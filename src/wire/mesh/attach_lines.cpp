/*
 * Turns one attach record into a line by ending its JSON text with a line feed.
 */
#include "wire/mesh/attach_lines.hpp"

namespace qel::wire::ndjson {

std::string encode_attach_record(const msg::AttachRecord& rec) {
  std::string s = msg::write_attach_record(rec);
  s.push_back('\n');
  return s;
}

}  // namespace qel::wire::ndjson

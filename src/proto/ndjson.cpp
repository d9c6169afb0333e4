/*
 * Builds the wire line of a JSON value: its compact text, then one line feed.
 */
#include "proto/ndjson.hpp"

namespace qel::proto::ndjson {

std::string encode_line(const json::ordered_json& v) {
  std::string out;
  out.reserve(128);
  json::append_compact(out, v);
  out.push_back('\n');
  return out;
}

std::string encode_line(const json::JsonValue& v) { return encode_line(v.get()); }

}  // namespace qel::proto::ndjson

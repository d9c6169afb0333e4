// The attach stream's records as lines of newline-delimited JSON.
#pragma once

#include <string>

#include "wire/local/attach_record.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::wire::ndjson {

// The record's compact JSON text and one line feed.
std::string encode_attach_record(const msg::AttachRecord& rec);

// The attach stream's line reader: bad lines dropped, a partial last line kept.
class AttachRecordDecoder : public LineDecoder<msg::AttachRecord> {
 public:
  AttachRecordDecoder() : LineDecoder(&msg::read_attach_record) {}
};

}  // namespace qel::wire::ndjson

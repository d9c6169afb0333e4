// JSON codecs of the trust-store unions (Subject, InvalScope, InboundRecord).
// Include only from .cpp files: it pulls in the record codec framework.
#pragma once

#include "proto/json_codec.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::store {

// Readers report failure through Result, while writers return the JSON directly and have no error
// to hand back.
proto::json::Result<Subject> read_subject(const proto::json::Node& n);
proto::json::ordered_json write_subject(const Subject& s);
proto::json::Result<InvalScope> read_inval_scope(const proto::json::Node& n);
proto::json::ordered_json write_inval_scope(const InvalScope& s);
proto::json::Result<InboundRecord> read_inbound_record(const proto::json::Node& n);
proto::json::ordered_json write_inbound_record(const InboundRecord& r);

}  // namespace qel::store

namespace qel::proto::json {

// This specialization, like the two below, must be visible before a source file first uses Codec
// for the type, so any file that reads or writes these unions through the framework needs this
// header.
template <>
struct Codec<store::Subject> {
  static constexpr std::string_view expected = "internally tagged enum Subject";
  static Result<store::Subject> read(const Node& n) { return store::read_subject(n); }
  static ordered_json write(const store::Subject& v) { return store::write_subject(v); }
};

// Both functions only forward, which keeps the table and the tag handling inside the source file.
template <>
struct Codec<store::InvalScope> {
  static constexpr std::string_view expected = "internally tagged enum InvalScope";
  static Result<store::InvalScope> read(const Node& n) { return store::read_inval_scope(n); }
  static ordered_json write(const store::InvalScope& v) { return store::write_inval_scope(v); }
};

template <>
struct Codec<store::InboundRecord> {
  // The same wording that read_inbound_record gives in its type error for a non-object; change
  // both together.
  static constexpr std::string_view expected = "struct InboundRecord";
  static Result<store::InboundRecord> read(const Node& n) { return store::read_inbound_record(n); }
  static ordered_json write(const store::InboundRecord& v) { return store::write_inbound_record(v); }
};

}  // namespace qel::proto::json

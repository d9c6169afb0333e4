#include "wire/mesh/knock_records_wire.hpp"

#include "platform/result.hpp"
#include "proto/json_codec.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

namespace {

template <class T>
std::string compact(const T& rec) {
  return proto::json::to_compact_record(rec);
}
template <class T>
qel::Result<T, proto::json::Error> line(std::string_view text) {
  return proto::json::parse_record<T>(text);
}

}  // namespace

const RecordDef<KnockRecord>& KnockRecord::json_def() {
  static const RecordDef<KnockRecord> d{
      "KnockRecord",
      {
          field("kind", &KnockRecord::kind),
          field("id", &KnockRecord::id),
          field("knocker", &KnockRecord::knocker),
          field("knocker_node_claimed", &KnockRecord::knocker_node_claimed, R::OptionalDefaultNone, W::SkipNone),
          field("target", &KnockRecord::target),
          field("surfaces", &KnockRecord::surfaces, R::Defaulted, W::SkipEmpty),
          field("mutual", &KnockRecord::mutual, R::Defaulted, W::SkipDefault),
          field("as_user", &KnockRecord::as_user, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

const RecordDef<AnswerRecord>& AnswerRecord::json_def() {
  static const RecordDef<AnswerRecord> d{
      "AnswerRecord",
      {
          field("kind", &AnswerRecord::kind),
          field("id", &AnswerRecord::id),
          field("answerer", &AnswerRecord::answerer),
          field("answerer_node_claimed", &AnswerRecord::answerer_node_claimed, R::OptionalDefaultNone,
                W::SkipNone),
          field("outcome", &AnswerRecord::outcome),
      }};
  return d;
}

const RecordDef<RedeemRecord>& RedeemRecord::json_def() {
  static const RecordDef<RedeemRecord> d{
      "RedeemRecord",
      {
          field("kind", &RedeemRecord::kind),
          field("id", &RedeemRecord::id),
          field("code", &RedeemRecord::code),
          field("redeemer", &RedeemRecord::redeemer),
          field("redeemer_node_claimed", &RedeemRecord::redeemer_node_claimed, R::OptionalDefaultNone,
                W::SkipNone),
          field("as_user", &RedeemRecord::as_user, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

const RecordDef<KnockReply>& KnockReply::json_def() {
  static const RecordDef<KnockReply> d{"KnockReply", {field("outcome", &KnockReply::outcome)}};
  return d;
}

const RecordDef<AnswerReply>& AnswerReply::json_def() {
  static const RecordDef<AnswerReply> d{"AnswerReply", {field("outcome", &AnswerReply::outcome)}};
  return d;
}

const RecordDef<RedeemReply>& RedeemReply::json_def() {
  static const RecordDef<RedeemReply> d{
      "RedeemReply",
      {
          field("outcome", &RedeemReply::outcome),
          field("target", &RedeemReply::target, R::OptionalDefaultNone, W::SkipNone),
          field("granted", &RedeemReply::granted, R::Defaulted, W::SkipEmpty),
          field("admit_node", &RedeemReply::admit_node, R::Defaulted, W::SkipDefault),
          field("reverse_opened", &RedeemReply::reverse_opened, R::Defaulted, W::SkipDefault),
          field("reverse_requested", &RedeemReply::reverse_requested, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

std::string KnockRecord::to_json() const { return compact(*this); }
std::string AnswerRecord::to_json() const { return compact(*this); }
std::string RedeemRecord::to_json() const { return compact(*this); }
std::string KnockReply::to_json() const { return compact(*this); }
std::string AnswerReply::to_json() const { return compact(*this); }
std::string RedeemReply::to_json() const { return compact(*this); }

qel::Result<KnockRecord, proto::json::Error> KnockRecord::from_json_line(std::string_view t) {
  return line<KnockRecord>(t);
}
qel::Result<AnswerRecord, proto::json::Error> AnswerRecord::from_json_line(std::string_view t) {
  return line<AnswerRecord>(t);
}
qel::Result<RedeemRecord, proto::json::Error> RedeemRecord::from_json_line(std::string_view t) {
  return line<RedeemRecord>(t);
}
qel::Result<KnockReply, proto::json::Error> KnockReply::from_json_line(std::string_view t) {
  return line<KnockReply>(t);
}
qel::Result<AnswerReply, proto::json::Error> AnswerReply::from_json_line(std::string_view t) {
  return line<AnswerReply>(t);
}
qel::Result<RedeemReply, proto::json::Error> RedeemReply::from_json_line(std::string_view t) {
  return line<RedeemReply>(t);
}

}  // namespace qel::wire

namespace qel::wire::ndjson {

std::string encode_knock_record(const KnockRecord& r) { return r.to_json() + "\n"; }
std::string encode_answer_record(const AnswerRecord& r) { return r.to_json() + "\n"; }
std::string encode_redeem_record(const RedeemRecord& r) { return r.to_json() + "\n"; }
std::string encode_knock_reply(const KnockReply& r) { return r.to_json() + "\n"; }
std::string encode_answer_reply(const AnswerReply& r) { return r.to_json() + "\n"; }
std::string encode_redeem_reply(const RedeemReply& r) { return r.to_json() + "\n"; }

}  // namespace qel::wire::ndjson

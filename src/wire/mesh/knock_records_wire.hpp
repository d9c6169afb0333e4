// The mesh records of the knock, knock-answer and code-redemption conversations and
// their replies: one request line from the asking node, one reply line back.
//
// Fields whose names end in `_node_claimed` are what the sending side states; the
// answering side takes the peer from the connection, never from these.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

struct KnockRecord {
  std::string kind = "knock";
  std::string id;
  std::string knocker;
  std::optional<std::string> knocker_node_claimed;
  std::string target;
  std::vector<std::string> surfaces;  // names as sent; not checked here
  bool mutual = false;
  bool as_user = false;

  static const proto::json::RecordDef<KnockRecord>& json_def();
  std::string to_json() const;
  static qel::Result<KnockRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const KnockRecord&) const = default;
};

struct AnswerRecord {
  std::string kind = "knock-answer";
  std::string id;
  std::string answerer;
  std::optional<std::string> answerer_node_claimed;
  std::string outcome;  // "approved" or "denied"

  static const proto::json::RecordDef<AnswerRecord>& json_def();
  std::string to_json() const;
  static qel::Result<AnswerRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const AnswerRecord&) const = default;
};

struct RedeemRecord {
  std::string kind = "redeem";
  std::string id;
  std::string code;
  std::string redeemer;
  std::optional<std::string> redeemer_node_claimed;
  bool as_user = false;

  static const proto::json::RecordDef<RedeemRecord>& json_def();
  std::string to_json() const;
  static qel::Result<RedeemRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const RedeemRecord&) const = default;
};

// "queued", "rate_limited" or "degraded".
struct KnockReply {
  std::string outcome;
  static const proto::json::RecordDef<KnockReply>& json_def();
  std::string to_json() const;
  static qel::Result<KnockReply, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const KnockReply&) const = default;
};

// "applied" or "ignored".
struct AnswerReply {
  std::string outcome;
  static const proto::json::RecordDef<AnswerReply>& json_def();
  std::string to_json() const;
  static qel::Result<AnswerReply, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const AnswerReply&) const = default;
};

// "redeemed" (with what the code admits to) or "refused" (outcome alone).
struct RedeemReply {
  std::string outcome;
  std::optional<std::string> target{};
  std::vector<std::string> granted{};
  bool admit_node = false;
  bool reverse_opened = false;
  bool reverse_requested = false;

  static const proto::json::RecordDef<RedeemReply>& json_def();
  std::string to_json() const;
  static qel::Result<RedeemReply, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const RedeemReply&) const = default;
};

}  // namespace qel::wire

namespace qel::wire::ndjson {

// Compact JSON and one line feed.
std::string encode_knock_record(const KnockRecord& r);
std::string encode_answer_record(const AnswerRecord& r);
std::string encode_redeem_record(const RedeemRecord& r);
std::string encode_knock_reply(const KnockReply& r);
std::string encode_answer_reply(const AnswerReply& r);
std::string encode_redeem_reply(const RedeemReply& r);

class KnockRecordDecoder : public LineDecoder<KnockRecord> {
 public:
  KnockRecordDecoder() : LineDecoder(&KnockRecord::from_json_line) {}
};
class AnswerRecordDecoder : public LineDecoder<AnswerRecord> {
 public:
  AnswerRecordDecoder() : LineDecoder(&AnswerRecord::from_json_line) {}
};
class RedeemRecordDecoder : public LineDecoder<RedeemRecord> {
 public:
  RedeemRecordDecoder() : LineDecoder(&RedeemRecord::from_json_line) {}
};
class KnockReplyDecoder : public LineDecoder<KnockReply> {
 public:
  KnockReplyDecoder() : LineDecoder(&KnockReply::from_json_line) {}
};
class AnswerReplyDecoder : public LineDecoder<AnswerReply> {
 public:
  AnswerReplyDecoder() : LineDecoder(&AnswerReply::from_json_line) {}
};
class RedeemReplyDecoder : public LineDecoder<RedeemReply> {
 public:
  RedeemReplyDecoder() : LineDecoder(&RedeemReply::from_json_line) {}
};

}  // namespace qel::wire::ndjson

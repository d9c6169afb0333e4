#include "wire/mesh/peer_records.hpp"

#include "platform/result.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "wire/codec/tagged_union_impl.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::wire {

namespace json = proto::json;
using json::field;
using json::RecordDef;
using R = json::Read;
using W = json::Write;

// ---- RestRecord ----
const RecordDef<RestRequest>& RestRequest::record_def() {
  static const RecordDef<RestRequest> d{
      "RestRecord::Request",
      {field("endpoint", &RestRequest::endpoint), field("event", &RestRequest::event),
       field("op_id", &RestRequest::op_id)},
      false, false, "struct variant RestRecord::Request"};
  return d;
}
const RecordDef<RestReply>& RestReply::record_def() {
  static const RecordDef<RestReply> d{
      "RestRecord::Reply",
      {field("outcome", &RestReply::outcome), field("detail", &RestReply::detail)},
      false, false, "struct variant RestRecord::Reply"};
  return d;
}

std::string RestRecord::to_json() const { return json::to_compact(tagged::write(v, "kind")); }

qel::Result<RestRecord, json::Error> RestRecord::from_json_line(std::string_view text) {
  auto r = tagged::parse<Variant>(text, "kind", "RestRecord");
  if (!r) return std::unexpected(r.error());
  return RestRecord{std::move(*r)};
}

// ---- DigestPullRecord ----
const RecordDef<DigestPullRequest>& DigestPullRequest::record_def() {
  static const RecordDef<DigestPullRequest> d{
      "DigestPullRecord::Request",
      {field("endpoint", &DigestPullRequest::endpoint), field("digest_pull", &DigestPullRequest::digest_pull),
       field("window_turns", &DigestPullRequest::window_turns, R::OptionalDefaultNone, W::SkipNone),
       field("op_id", &DigestPullRequest::op_id)},
      false, false, "struct variant DigestPullRecord::Request"};
  return d;
}
const RecordDef<DigestPullReply>& DigestPullReply::record_def() {
  static const RecordDef<DigestPullReply> d{
      "DigestPullRecord::Reply",
      {field("outcome", &DigestPullReply::outcome), field("payload", &DigestPullReply::payload)},
      false, false, "struct variant DigestPullRecord::Reply"};
  return d;
}

std::string DigestPullRecord::to_json() const { return json::to_compact(tagged::write(v, "kind")); }

qel::Result<DigestPullRecord, json::Error> DigestPullRecord::from_json_line(std::string_view text) {
  auto r = tagged::parse<Variant>(text, "kind", "DigestPullRecord");
  if (!r) return std::unexpected(r.error());
  return DigestPullRecord{std::move(*r)};
}

// ---- ServeProbeRecord ----
const RecordDef<ServeProbeRequest>& ServeProbeRequest::record_def() {
  static const RecordDef<ServeProbeRequest> d{"ServeProbeRecord::Request",
                                              {field("serve_probe", &ServeProbeRequest::serve_probe)},
                                              false,
                                              false,
                                              "struct variant ServeProbeRecord::Request"};
  return d;
}
const RecordDef<ServeProbeReply>& ServeProbeReply::record_def() {
  static const RecordDef<ServeProbeReply> d{"ServeProbeRecord::Reply",
                                            {field("serving", &ServeProbeReply::serving)},
                                            false,
                                            false,
                                            "struct variant ServeProbeRecord::Reply"};
  return d;
}

std::string ServeProbeRecord::to_json() const { return json::to_compact(tagged::write(v, "kind")); }

qel::Result<ServeProbeRecord, json::Error> ServeProbeRecord::from_json_line(std::string_view text) {
  auto r = tagged::parse<Variant>(text, "kind", "ServeProbeRecord");
  if (!r) return std::unexpected(r.error());
  return ServeProbeRecord{std::move(*r)};
}

// ---- ShellLinkRecord ----
const RecordDef<ShellLinkRequest>& ShellLinkRequest::record_def() {
  static const RecordDef<ShellLinkRequest> d{
      "ShellLinkRecord::Request",
      {field("owner", &ShellLinkRequest::owner), field("shell_ref", &ShellLinkRequest::shell_ref),
       field("action", &ShellLinkRequest::action), field("args", &ShellLinkRequest::args),
       field("op_id", &ShellLinkRequest::op_id)},
      false, false, "struct variant ShellLinkRecord::Request"};
  return d;
}
const RecordDef<ShellLinkReply>& ShellLinkReply::record_def() {
  static const RecordDef<ShellLinkReply> d{
      "ShellLinkRecord::Reply",
      {field("outcome", &ShellLinkReply::outcome), field("detail", &ShellLinkReply::detail)},
      false, false, "struct variant ShellLinkRecord::Reply"};
  return d;
}

std::string ShellLinkRecord::to_json() const {
  return json::to_compact(tagged::write(v, "kind"));
}

qel::Result<ShellLinkRecord, json::Error> ShellLinkRecord::from_json_line(std::string_view text) {
  auto r = tagged::parse<Variant>(text, "kind", "ShellLinkRecord");
  if (!r) return std::unexpected(r.error());
  return ShellLinkRecord{std::move(*r)};
}

// ---- ForkRecord, ForkReply ----
ForkRecord ForkRecord::new_fork(std::string op_id, std::string source, std::string new_id,
                                std::string subnet) {
  ForkRecord r;
  r.op_id = std::move(op_id);
  r.source = std::move(source);
  r.new_id = std::move(new_id);
  r.subnet = std::move(subnet);
  return r;
}

const RecordDef<ForkRecord>& ForkRecord::json_def() {
  static const RecordDef<ForkRecord> d{
      "ForkRecord",
      {field("kind", &ForkRecord::kind), field("op_id", &ForkRecord::op_id),
       field("source", &ForkRecord::source), field("new_id", &ForkRecord::new_id),
       field("subnet", &ForkRecord::subnet),
       field("requester_node_claimed", &ForkRecord::requester_node_claimed,
             R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const RecordDef<ForkReply>& ForkReply::json_def() {
  static const RecordDef<ForkReply> d{
      "ForkReply",
      {field("outcome", &ForkReply::outcome),
       field("detail", &ForkReply::detail, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

std::string ForkRecord::to_json() const { return json::to_compact_record(*this); }
std::string ForkReply::to_json() const { return json::to_compact_record(*this); }
qel::Result<ForkRecord, json::Error> ForkRecord::from_json_line(std::string_view t) {
  return json::parse_record<ForkRecord>(t);
}
qel::Result<ForkReply, json::Error> ForkReply::from_json_line(std::string_view t) {
  return json::parse_record<ForkReply>(t);
}

// ---- PresenceRecord, PresenceReply ----
const RecordDef<PresenceRecord>& PresenceRecord::json_def() {
  static const RecordDef<PresenceRecord> d{
      "PresenceRecord",
      {field("kind", &PresenceRecord::kind), field("id", &PresenceRecord::id),
       field("asker", &PresenceRecord::asker),
       field("asker_node_claimed", &PresenceRecord::asker_node_claimed, R::OptionalDefaultNone,
             W::SkipNone),
       field("target", &PresenceRecord::target)}};
  return d;
}

const RecordDef<PresenceReply>& PresenceReply::json_def() {
  static const RecordDef<PresenceReply> d{"PresenceReply",
                                          {field("presence", &PresenceReply::presence)}};
  return d;
}

std::string PresenceRecord::to_json() const { return json::to_compact_record(*this); }
std::string PresenceReply::to_json() const { return json::to_compact_record(*this); }
qel::Result<PresenceRecord, json::Error> PresenceRecord::from_json_line(std::string_view t) {
  return json::parse_record<PresenceRecord>(t);
}
qel::Result<PresenceReply, json::Error> PresenceReply::from_json_line(std::string_view t) {
  return json::parse_record<PresenceReply>(t);
}

}  // namespace qel::wire

namespace qel::wire::net {

PresenceRecord presence_probe_record(std::string id, std::string asker, std::string target) {
  PresenceRecord r;
  r.id = std::move(id);
  r.asker = std::move(asker);
  r.target = std::move(target);
  return r;
}

KnockRecord knock_record(std::string id, std::string knocker, std::string target,
                         std::vector<std::string> surfaces, bool mutual, bool as_user) {
  KnockRecord r;
  r.id = std::move(id);
  r.knocker = std::move(knocker);
  r.target = std::move(target);
  r.surfaces = std::move(surfaces);
  r.mutual = mutual;
  r.as_user = as_user;
  return r;
}

AnswerRecord answer_record(std::string id, std::string answerer, bool approved) {
  AnswerRecord r;
  r.id = std::move(id);
  r.answerer = std::move(answerer);
  r.outcome = approved ? "approved" : "denied";
  return r;
}

RedeemRecord redeem_record(std::string id, std::string code, std::string redeemer, bool as_user) {
  RedeemRecord r;
  r.id = std::move(id);
  r.code = std::move(code);
  r.redeemer = std::move(redeemer);
  r.as_user = as_user;
  return r;
}

RedeemReply refused_reply() {
  RedeemReply r;
  r.outcome = "refused";
  return r;
}

RedeemReply redeemed_reply(std::string target, std::vector<std::string> granted, bool admit_node,
                           bool reverse_requested) {
  RedeemReply r;
  r.outcome = "redeemed";
  r.target = std::move(target);
  r.granted = std::move(granted);
  r.admit_node = admit_node;
  r.reverse_requested = reverse_requested;
  return r;
}

std::string_view presence_text(PresenceState s) {
  switch (s) {
    case PresenceState::Listening: return "listening";
    case PresenceState::Busy: return "busy";
    case PresenceState::Offline: return "offline";
    case PresenceState::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace qel::wire::net

namespace qel::wire::ndjson {

std::string encode_rest_record(const RestRecord& r) { return r.to_json() + "\n"; }
std::string encode_digest_pull_record(const DigestPullRecord& r) { return r.to_json() + "\n"; }
std::string encode_serve_probe_record(const ServeProbeRecord& r) { return r.to_json() + "\n"; }
std::string encode_shell_link_record(const ShellLinkRecord& r) { return r.to_json() + "\n"; }
std::string encode_fork_record(const ForkRecord& r) { return r.to_json() + "\n"; }
std::string encode_fork_reply(const ForkReply& r) { return r.to_json() + "\n"; }
std::string encode_presence_record(const PresenceRecord& r) { return r.to_json() + "\n"; }
std::string encode_presence_reply(const PresenceReply& r) { return r.to_json() + "\n"; }

std::string encode_outcome_reply(std::string_view outcome) {
  return WanReply{std::string(outcome)}.to_json() + "\n";
}

}  // namespace qel::wire::ndjson

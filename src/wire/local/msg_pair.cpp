#include "wire/local/msg_pair.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

const json::RecordDef<PairMeetReq>& PairMeetReq::json_def() {
  using T = PairMeetReq;
  static const json::RecordDef<T> d{"PairMeetReq",
                                    {field("subnet", &T::subnet), field("verbose", &T::verbose, R::Defaulted)}};
  return d;
}

const json::RecordDef<MetMember>& MetMember::json_def() {
  using T = MetMember;
  static const json::RecordDef<T> d{"MetMember",
                                    {field("session_id", &T::session_id), field("member_hex", &T::member_hex)}};
  return d;
}

const json::RecordDef<PairJoinReq>& PairJoinReq::json_def() {
  using T = PairJoinReq;
  static const json::RecordDef<T> d{
      "PairJoinReq",
      {field("subnet", &T::subnet), field("code", &T::code),
       field("responder_addr", &T::responder_addr, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<PairCodeSubmit>& PairCodeSubmit::json_def() {
  using T = PairCodeSubmit;
  static const json::RecordDef<T> d{"PairCodeSubmit",
                                    {field("session_id", &T::session_id), field("code", &T::code)}};
  return d;
}

const json::RecordDef<PairJoinReply>& PairJoinReply::json_def() {
  using T = PairJoinReply;
  static const json::RecordDef<T> d{
      "PairJoinReply",
      {
          field("ok", &T::ok),
          field("class", &T::class_, R::OptionalDefaultNone, W::SkipNone),
          field("retry_after_secs", &T::retry_after_secs, R::OptionalDefaultNone, W::SkipNone),
          field("detail", &T::detail, R::Defaulted),
      }};
  return d;
}

std::string_view spelling(PairFailureClass c) {
  switch (c) {
    case PairFailureClass::NoSeedHolder: return "no-seed-holder";
    case PairFailureClass::WrongCode: return "wrong-code";
    case PairFailureClass::RateLimited: return "rate-limited";
    case PairFailureClass::UnknownSubnet: return "unknown-subnet";
    case PairFailureClass::ClockSkew: return "clock-skew";
    case PairFailureClass::Other: return "other";
  }
  return "other";
}

std::string no_seed_holder_detail(std::string_view reason) {
  return "no seed-holder found: " + std::string(reason);
}

std::string rate_limited_detail(std::optional<std::uint64_t> retry_after_secs) {
  if (!retry_after_secs) return "responder busy with another ceremony";
  return "rate-limited — retry in " + std::to_string(*retry_after_secs) + "s";
}

std::string unknown_subnet_detail(std::string_view subnet) {
  return "responder holds no subnet '" + std::string(subnet) + "'";
}

PairJoinReply pair_success(std::string detail) {
  return PairJoinReply{true, std::nullopt, std::nullopt, std::move(detail)};
}

PairJoinReply pair_failure(PairFailureClass c, std::string detail,
                           std::optional<std::uint64_t> retry_after_secs) {
  return PairJoinReply{false, std::string(spelling(c)), retry_after_secs, std::move(detail)};
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::PairMeetReq);
QEL_WIRE_CODEC(qel::wire::msg::MetMember);
QEL_WIRE_CODEC(qel::wire::msg::PairJoinReq);
QEL_WIRE_CODEC(qel::wire::msg::PairCodeSubmit);
QEL_WIRE_CODEC(qel::wire::msg::PairJoinReply);

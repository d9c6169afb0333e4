// Broker pipe records of pairing: meet a subnet member, join with a one-time code,
// or submit the code for an earlier meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

struct PairMeetReq {
  static constexpr std::string_view kind = "pair-meet";
  std::string subnet;
  bool verbose = false;
  static const json::RecordDef<PairMeetReq>& json_def();
  bool operator==(const PairMeetReq&) const = default;
};

struct MetMember {
  static constexpr std::string_view kind = "met-member";
  std::uint64_t session_id = 0;  // the pending meet's number
  std::string member_hex;        // empty when the key is not a valid public key
  static const json::RecordDef<MetMember>& json_def();
  bool operator==(const MetMember&) const = default;
};

struct PairJoinReq {
  static constexpr std::string_view kind = "pair-join";
  std::string subnet;
  std::string code;
  std::optional<json::JsonValue> responder_addr;  // a NodeAddress, carried unread
  static const json::RecordDef<PairJoinReq>& json_def();
  bool operator==(const PairJoinReq&) const = default;
};

struct PairCodeSubmit {
  static constexpr std::string_view kind = "pair-code-submit";
  std::uint64_t session_id = 0;
  std::string code;
  static const json::RecordDef<PairCodeSubmit>& json_def();
  bool operator==(const PairCodeSubmit&) const = default;
};

struct PairJoinReply {
  static constexpr std::string_view kind = "pair-joined";
  bool ok = false;
  std::optional<std::string> class_;  // the key `class`
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
  static const json::RecordDef<PairJoinReply>& json_def();
  bool operator==(const PairJoinReply&) const = default;
};

// Failure classes of a pairing and the detail texts that go with them.
enum class PairFailureClass : std::uint8_t {
  NoSeedHolder,
  WrongCode,
  RateLimited,
  UnknownSubnet,
  ClockSkew,
  Other,
};
// "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other".
std::string_view spelling(PairFailureClass c);

std::string no_seed_holder_detail(std::string_view reason);
inline constexpr std::string_view wrong_code_detail = "pairing confirmation failed (wrong code?)";
// "rate-limited — retry in {secs}s", or "responder busy with another ceremony".
std::string rate_limited_detail(std::optional<std::uint64_t> retry_after_secs);
std::string unknown_subnet_detail(std::string_view subnet);
inline constexpr std::string_view clock_skew_detail = "TOTP step rejected — check this machine's clock";
inline constexpr std::string_view meet_expired_detail =
    "the meet expired (the 5-minute wait-for-code window lapsed) — re-run `qel subnet join`";

PairJoinReply pair_success(std::string detail);
PairJoinReply pair_failure(PairFailureClass c, std::string detail,
                           std::optional<std::uint64_t> retry_after_secs = std::nullopt);

}  // namespace qel::wire::msg

#include "wire/local/msg_pair.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

TEST(PairRecords, RoundTrip) {
  round_trip(PairMeetReq{"lab", false}, R"({"subnet":"lab","verbose":false})");
  round_trip(MetMember{1, ""}, R"({"session_id":1,"member_hex":""})");
  round_trip(PairJoinReq{"lab", "123456", {}}, R"({"subnet":"lab","code":"123456"})");
  round_trip(PairJoinReq{"lab", "1", *json::parse_value(R"({"id":"x","addrs":[]})")},
             R"({"subnet":"lab","code":"1","responder_addr":{"id":"x","addrs":[]}})");
  round_trip(PairCodeSubmit{3, "654321"}, R"({"session_id":3,"code":"654321"})");
  round_trip(pair_success("joined lab"), R"({"ok":true,"detail":"joined lab"})");
  round_trip(pair_failure(PairFailureClass::RateLimited, rate_limited_detail(30), 30),
             R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})");
}

TEST(PairRecords, ReadRules) {
  reads_as(R"({"subnet":"lab"})", PairMeetReq{"lab", false});
  reads_as(R"({"subnet":"lab","code":"1","responder_addr":null})", PairJoinReq{"lab", "1", {}});
  reads_as(R"({"ok":false})", PairJoinReply{false, {}, {}, ""});
  reads_as(R"([false])", PairJoinReply{false, {}, {}, ""});
  reads_as(R"([3,"c"])", PairCodeSubmit{3, "c"});
  fails_with<PairJoinReply>({
      {R"({})", "missing field `ok`"},
      {R"({"detail":"x"})", "missing field `ok`"},
  });
  fails_with<PairJoinReq>({
      {R"({"subnet":"lab"})", "missing field `code`"},
      {R"(null)", "invalid type: null, expected struct PairJoinReq"},
      {R"(["lab"])", "invalid length 1, expected struct PairJoinReq with 3 elements"},
  });
  fails_with<PairCodeSubmit>({
      {R"({"code":"1"})", "missing field `session_id`"},
      {R"({"session_id":-1,"code":"1"})", "invalid value: integer `-1`, expected u64"},
      {R"([1])", "invalid length 1, expected struct PairCodeSubmit with 2 elements"},
  });
}

TEST(PairRecords, FailureTexts) {
  const std::pair<PairFailureClass, const char*> classes[] = {
      {PairFailureClass::NoSeedHolder, "no-seed-holder"}, {PairFailureClass::WrongCode, "wrong-code"},
      {PairFailureClass::RateLimited, "rate-limited"},    {PairFailureClass::UnknownSubnet, "unknown-subnet"},
      {PairFailureClass::ClockSkew, "clock-skew"},        {PairFailureClass::Other, "other"}};
  for (auto [c, s] : classes) EXPECT_EQ(spelling(c), s);
  EXPECT_EQ(no_seed_holder_detail("timeout"), "no seed-holder found: timeout");
  EXPECT_EQ(rate_limited_detail(std::nullopt), "responder busy with another ceremony");
  EXPECT_EQ(unknown_subnet_detail("lab"), "responder holds no subnet 'lab'");
  EXPECT_EQ(pair_failure(PairFailureClass::Other, std::string(meet_expired_detail)).class_, "other");
}

}  // namespace
}  // namespace qel::wire::msg

namespace qel::wire::msg {
namespace {

TEST(PairRecords, RepeatedKeyInPayloadTextKeepsTheLaterValue) {
  // A payload becomes a value first, so a repeat is settled before the record reads it.
  testing::reads_as(R"({"session_id":1,"code":"a","code":"b"})", PairCodeSubmit{1, "b"});
  // Read straight from text, the record sees the repeat and refuses it.
  auto r = parse_msg<PairCodeSubmit>(R"({"session_id":1,"code":"a","code":"b"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "duplicate field `code` at line 1 column 33");
}

}  // namespace
}  // namespace qel::wire::msg

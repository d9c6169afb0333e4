#include "wire/mesh/knock_records_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::wire {
namespace {

template <class T>
std::string fault(std::string_view line) {
  auto r = T::from_json_line(line);
  return r ? std::string("(read)") : r.error().message;
}

KnockRecord plain_knock() {
  KnockRecord k;
  k.id = "k1";
  k.knocker = "alice";
  k.target = "bob";
  return k;
}

TEST(KnockRecords, WritersLeaveOutDefaults) {
  EXPECT_EQ(plain_knock().to_json(), R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob"})");
  KnockRecord full = plain_knock();
  full.knocker_node_claimed = "n1";
  full.surfaces = {"MSG", "NOT_A_SURFACE"};
  full.mutual = true;
  full.as_user = true;
  EXPECT_EQ(ndjson::encode_knock_record(full),
            R"({"kind":"knock","id":"k1","knocker":"alice","knocker_node_claimed":"n1","target":"bob","surfaces":["MSG","NOT_A_SURFACE"],"mutual":true,"as_user":true})"
            "\n");
  auto back = KnockRecord::from_json_line(full.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  EXPECT_EQ((AnswerRecord{"knock-answer", "k1", "bob", {}, "approved"}).to_json(),
            R"({"kind":"knock-answer","id":"k1","answerer":"bob","outcome":"approved"})");
  EXPECT_EQ((RedeemRecord{"redeem", "r1", "ABCD", "carol", {}, false}).to_json(),
            R"({"kind":"redeem","id":"r1","code":"ABCD","redeemer":"carol"})");
  EXPECT_EQ(RedeemReply{"refused"}.to_json(), R"({"outcome":"refused"})");
  EXPECT_EQ((RedeemReply{"redeemed", "bob", {"MSG"}, true, false, true}).to_json(),
            R"({"outcome":"redeemed","target":"bob","granted":["MSG"],"admit_node":true,"reverse_requested":true})");
  EXPECT_EQ(ndjson::encode_knock_reply(KnockReply{"queued"}), "{\"outcome\":\"queued\"}\n");
  EXPECT_EQ(ndjson::encode_answer_reply(AnswerReply{"applied"}), "{\"outcome\":\"applied\"}\n");
}

TEST(KnockRecords, ReadingTable) {
  const KnockRecord plain = plain_knock();
  struct Reads {
    const char* line;
    KnockRecord want;
  };
  KnockRecord other_kind = plain;
  other_kind.kind = "anything";
  KnockRecord listed = plain;
  listed.surfaces = {"MSG", "bogus", "MSG"};
  const Reads reads[] = {
      {R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob"})", plain},
      {R"({"target":"bob","x":{"y":[1,{"z":[]}]},"knocker":"alice","id":"k1","kind":"knock"})", plain},
      {R"({"kind":"knock","id":"k1","knocker":"alice","knocker_node_claimed":null,"target":"bob"})", plain},
      {R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob","surfaces":[]})", plain},
      {R"({"kind":"anything","id":"k1","knocker":"alice","target":"bob"})", other_kind},
      {R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob","surfaces":["MSG","bogus","MSG"]})", listed},
      {R"(["knock","k1","alice",null,"bob"])", plain},
  };
  for (const auto& r : reads) {
    auto got = KnockRecord::from_json_line(r.line);
    ASSERT_TRUE(got) << r.line << " -> " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.line;
  }

  EXPECT_EQ(fault<KnockRecord>(
                R"({"kind":"knock","id":"k1","knocker":"alice","knocker_node_claimed":null,"knocker_node_claimed":"n","target":"bob"})"),
            "duplicate field `knocker_node_claimed`");
  EXPECT_EQ(fault<KnockRecord>(R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob","surfaces":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(fault<KnockRecord>(R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob","mutual":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(fault<KnockRecord>(R"({"kind":"knock","id":"k1","knocker":"alice","target":"bob","mutual":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(fault<KnockRecord>(R"(["knock","k1","alice"])"), "invalid length 4, expected struct KnockRecord with 8 elements");
  EXPECT_EQ(fault<KnockRecord>(R"(["knock","k1","alice",null,"bob",[],false,false,1])"), "trailing characters");
  EXPECT_EQ(fault<KnockRecord>(R"({"kind":"knock","id":"k1","target":"bob"})"), "missing field `knocker`");
  EXPECT_EQ(fault<KnockRecord>(R"(5)"), "invalid type: integer `5`, expected struct KnockRecord");
  EXPECT_EQ(fault<KnockRecord>(
                R"({"kind":"knock","id":"k1","knocker":"a","target":"b"}{"kind":"knock","id":"k2","knocker":"a","target":"b"})"),
            "trailing characters");

  EXPECT_EQ(fault<AnswerRecord>(R"(["knock-answer","k1","bob"])"),
            "invalid length 4, expected struct AnswerRecord with 5 elements");
  EXPECT_EQ(fault<RedeemRecord>(R"(["redeem","r1","c"])"), "invalid length 3, expected struct RedeemRecord with 6 elements");
  auto redeem = RedeemRecord::from_json_line(R"(["redeem","r1","c","carol"])");
  ASSERT_TRUE(redeem);
  EXPECT_FALSE(redeem->as_user);

  for (auto* bad : {R"({"outcome":null})", R"({})"}) {
    EXPECT_NE(fault<KnockReply>(bad), "(read)") << bad;
    EXPECT_NE(fault<AnswerReply>(bad), "(read)") << bad;
    EXPECT_NE(fault<RedeemReply>(bad), "(read)") << bad;
  }
  EXPECT_EQ(fault<KnockReply>(R"([])"), "invalid length 0, expected struct KnockReply with 1 element");
  EXPECT_EQ(fault<RedeemReply>(R"([])"), "invalid length 0, expected struct RedeemReply with 6 elements");
  auto bare = RedeemReply::from_json_line(R"({"outcome":"redeemed"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, RedeemReply{"redeemed"});
}

TEST(KnockRecords, LineReaderReadsEveryGoodLine) {
  ndjson::KnockRecordDecoder dec;
  auto got = dec.decode(
      "{\"kind\":\"knock\",\"id\":\"a\",\"knocker\":\"x\",\"target\":\"y\"}\n"
      "{\"kind\":\"knock\",\"id\":\"b\"}\n"
      "{\"kind\":\"knock\",\"id\":\"c\",\"knocker\":\"x\",\"target\":\"y\"}\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].id, "c");
}

}  // namespace
}  // namespace qel::wire

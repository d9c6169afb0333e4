#include "platform/result.hpp"
#include "wire/mesh/seal_push.hpp"

#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"

namespace qel::wire {
namespace {

using testing::value_of;

const std::string kNode(64, 'a');

StoredSeal seal(std::string minter, std::string id) {
  return {std::move(minter), value_of("{\"id\":\"" + id + "\",\"n\":1}")};
}

TEST(SealPush, OneSubnetsLinesInStoreOrder) {
  std::vector<StoredSeal> seals = {
      seal("S:alice@" + kNode, "A"),
      seal("T:carol@" + kNode, "C"),      // another subnet
      seal("alice", "X"),                 // not fully qualified
      seal("S:bob@" + kNode, "B"),
      seal("s:bob@" + kNode, "L"),        // letter case differs
  };
  std::vector<StoredEnrollment> enr = {{"S", value_of(R"({"id":"E"})")},
                                       {"T", value_of(R"({"id":"F"})")}};
  std::vector<std::string> sent;
  auto r = push_seals(seals, enr, "S", [&](std::string_view p) -> qel::Result<void, std::string> {
    sent.emplace_back(p);
    return {};
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "{\"kind\":\"seal\",\"record\":{\"id\":\"A\",\"n\":1}}\n"
            "{\"kind\":\"seal\",\"record\":{\"id\":\"B\",\"n\":1}}\n"
            "{\"kind\":\"seal_enrollment\",\"record\":{\"id\":\"E\"}}\n");
}

TEST(SealPush, NothingForTheSubnetSendsNoStream) {
  std::vector<StoredSeal> seals = {seal("Lab:alice@" + kNode, "A")};
  int sends = 0;
  auto r = push_seals(seals, {}, "lab", [&](std::string_view) -> qel::Result<void, std::string> {
    ++sends;
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(sends, 0);
}

TEST(SealPush, SendFailureIsReturned) {
  std::vector<StoredEnrollment> enr = {{"S", value_of("{}")}};
  auto r = push_seals({}, enr, "S", [](std::string_view) -> qel::Result<void, std::string> {
    return std::unexpected("stream open failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stream open failed");
}

TEST(ShellLinkReply, CopiesBothTexts) {
  EXPECT_EQ(shell_link_reply("needs_approval", "ask the owner"),
            (ShellLinkReply{"needs_approval", "ask the owner"}));
}

}  // namespace
}  // namespace qel::wire

namespace qel::wire {
namespace {

TEST(SealWireRecord, NestsTheStoredRecordWhole) {
  const auto rec = testing::value_of(R"({"z":1,"a":{"b":[true,null]},"signature_hex":"ab"})");
  SealWireRecord seal{seal_wire::Seal{rec}};
  EXPECT_EQ(ndjson::encode_seal_wire_record(seal),
            "{\"kind\":\"seal\",\"record\":{\"z\":1,\"a\":{\"b\":[true,null]},\"signature_hex\":\"ab\"}}\n");
  auto back = SealWireRecord::from_json_line(seal.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, seal);
  auto enr = SealWireRecord::from_json_line(R"({"record":{"id":"E"},"kind":"seal_enrollment"})");
  ASSERT_TRUE(enr);
  EXPECT_EQ(enr->v.index(), 1u);
  EXPECT_FALSE(SealWireRecord::from_json_line(R"({"kind":"seal"})"));
  EXPECT_FALSE(SealWireRecord::from_json_line(R"({"kind":"Seal","record":{}})"));
}

}  // namespace
}  // namespace qel::wire

#include "wire/files/release_records.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
namespace {

const std::string kMeta =
    R"({"version":5,"channel":"stable","expires_at_ms":9,"key_id":"k","artifact_sha256":"ab","brain_ipc_version":1,"broker_resource_abi":2})";

TEST(SignedRelease, KeepsTheSignedTextAndRefusesARepeatedMember) {
  // The escaped text comes back as the exact bytes that were signed.
  auto r = SignedRelease::from_json(R"({"metadata_json":"{\"a\": 1,\n \"b\":\"\u00e9\"}","signature_hex":"00","note":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->metadata_json, "{\"a\": 1,\n \"b\":\"\xc3\xa9\"}");
  // Written and read again, the text is unchanged.
  auto again = SignedRelease::from_json(r->to_pretty_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ((SignedRelease{"m", "s"}.to_pretty_json()), "{\n  \"metadata_json\": \"m\",\n  \"signature_hex\": \"s\"\n}");

  struct Case {
    std::string text, error;
  };
  const std::vector<Case> refused = {
      {R"({"metadata_json":"a","metadata_json":"a","signature_hex":"00"})", "duplicate field `metadata_json`"},
      {R"({"metadata_json":{"version":1},"signature_hex":"00"})", "invalid type"},
      {R"({"metadata_json":"a"})", "missing field `signature_hex`"},
      {R"(["a"])", "invalid length 1, expected struct SignedRelease with 2 elements"},
      {R"({"metadata_json":"a","signature_hex":"00"} x)", "trailing"},
  };
  for (const auto& c : refused) {
    auto e = SignedRelease::from_json(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().text().find(c.error), std::string::npos) << c.text << " -> " << e.error().text();
  }
  auto set = SignedUpdateSet::from_json(R"(["m","s"])");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->metadata_json, "m");
  EXPECT_NE(SignedUpdateSet::from_json(R"(["m"])").error().text().find("struct SignedUpdateSet with 2 elements"),
            std::string::npos);
}

TEST(ReleaseMetadata, FieldRules) {
  auto m = ReleaseMetadata::from_json(kMeta);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, 5u);
  EXPECT_EQ(m->broker_resource_abi, 2u);
  EXPECT_EQ(m->product_version, "");
  EXPECT_TRUE(ReleaseMetadata::from_json(R"([0,"c",1,"k","a",1,1])"));  // seven elements: no product version

  struct Case {
    std::string text, error;
  };
  auto with = [](std::string extra) { return kMeta.substr(0, kMeta.size() - 1) + "," + extra + "}"; };
  const std::vector<Case> refused = {
      {with(R"("product_version":null)"), "invalid type: null"},
      {with(R"("version":6)"), "duplicate field `version`"},
      {R"({"channel":"c"})", "missing field `version`"},
      {R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k","artifact_sha256":"a","brain_ipc_version":1})",
       "missing field `broker_resource_abi`"},
      {R"({"version":1.5})", "invalid type: floating point"},
      {R"({"version":-1})", "invalid value: integer `-1`"},
      {R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k","artifact_sha256":"a","brain_ipc_version":4294967296,"broker_resource_abi":1})",
       "4294967296"},
      {R"([0,"c",1,"k","a",1])", "invalid length 6, expected struct ReleaseMetadata with 8 elements"},
      {"5", "expected struct ReleaseMetadata"},
  };
  for (const auto& c : refused) {
    auto e = ReleaseMetadata::from_json(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().text().find(c.error), std::string::npos) << c.text << " -> " << e.error().text();
  }
  EXPECT_TRUE(ReleaseMetadata::from_json(with(R"("extra":{"any":[null]})")));
}

TEST(UpdateSetMetadata, NestedRecordsAndTellingASetFromASingle) {
  const std::string set =
      R"({"version":3,"channel":"s","expires_at_ms":1,"key_id":"k","artifacts":{"p1":{"artifact_sha256":"a","brain_ipc_version":1,"broker_resource_abi":1,"asset_name":null},"p1":{"artifact_sha256":"b","brain_ipc_version":1,"broker_resource_abi":1,"asset_name":"bin"}},"provenance":{},"docs":{"asset_name":"d","sha256":"e"}})";
  auto m = UpdateSetMetadata::from_json(set);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts.at("p1").artifact_sha256, "b");  // a platform given twice: the later entry
  EXPECT_EQ(m->artifacts.at("p1").asset_name, "bin");
  EXPECT_EQ(m->provenance, UpdateSetProvenance{});
  EXPECT_EQ(m->docs->sha256, "e");
  EXPECT_EQ(m->product_version, "");

  // Neither metadata record reads from the other's text.
  EXPECT_NE(UpdateSetMetadata::from_json(kMeta).error().text().find("missing field `artifacts`"), std::string::npos);
  EXPECT_NE(ReleaseMetadata::from_json(set).error().text().find("missing field `artifact_sha256`"), std::string::npos);

  auto bare = UpdateSetMetadata::from_json(R"({"version":3,"channel":"s","expires_at_ms":1,"key_id":"k","artifacts":{},"docs":null,"provenance":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->docs);
  EXPECT_FALSE(bare->provenance);
  EXPECT_NE(UpdateSetMetadata::from_json(R"({"docs":null,"docs":null})").error().text().find("duplicate field `docs`"),
            std::string::npos);
  EXPECT_NE(UpdateSetMetadata::from_json(
                R"({"version":3,"channel":"s","expires_at_ms":1,"key_id":"k","artifacts":{},"provenance":{"git_dirty":"yes"}})")
                .error()
                .text()
                .find("invalid type"),
            std::string::npos);
}

TEST(ReleaseKeysFile, EveryMemberOptional) {
  auto empty = ReleaseKeysFile::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ReleaseKeysFile{});
  auto full = ReleaseKeysFile::from_json(R"({"keys":{"a":"1","a":"2"},"revoked":["x"],"channel":null,"other":1})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->keys.at("a"), "2");
  EXPECT_EQ(full->revoked, std::vector<std::string>{"x"});
  EXPECT_FALSE(full->channel);
  EXPECT_FALSE(ReleaseKeysFile::from_json(R"({"keys":null})"));
  EXPECT_FALSE(ReleaseKeysFile::from_json(R"({"keys":{"a":5}})"));
}

}  // namespace
}  // namespace qel::wire

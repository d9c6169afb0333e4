#include <gtest/gtest.h>

#include <string>

#include "store/context/monic_records.hpp"

namespace {

using namespace qel::store;

TEST(MonicRecords, DocumentsInBothFormsTable) {
  const Monic full{"alice", {Trigger{TriggerKind::Content, "deploy", true}}, "trusted", 5, MonicOrigin::KnockApprove};
  struct Case {
    std::string doc;
    std::optional<Monic> want;
  };
  const Case cases[] = {
      {R"({"id":"alice","triggers":[{"kind":"content","pattern":"deploy","regex":true}],"text":"trusted","set_ms":5,"origin":"knock-approve"})",
       full},
      {R"(["alice",[["content","deploy",true]],"trusted",5,"knock-approve"])", full},
      {R"({"id":"a","text":"t","set_ms":1,"origin":"manual"})", Monic{"a", {}, "t", 1, MonicOrigin::Manual}},
      {R"({"id":"a","triggers":[{"kind":"sender","pattern":"p"}],"text":"t","set_ms":1,"origin":"clone"})",
       Monic{"a", {Trigger{TriggerKind::Sender, "p", false}}, "t", 1, MonicOrigin::Clone}},
      // The older form becomes one sender trigger on its peer.
      {R"({"peer":"bob","text":"t","set_ms":2,"origin":"manual"})",
       Monic{"bob", {Trigger{TriggerKind::Sender, "bob", false}}, "t", 2, MonicOrigin::Manual}},
      {R"({"id":"a","peer":"bob","text":"t","set_ms":2,"origin":"manual"})", Monic{"a", {}, "t", 2, MonicOrigin::Manual}},
      {R"({"peer":"bob","text":"t","set_ms":2})", std::nullopt},
      {R"({"id":"a","text":"t","set_ms":1,"origin":"manual"} {})", std::nullopt},
      {R"({"id":"a","text":"t","set_ms":1,"origin":"manul","peer":"p"})", std::nullopt},
      {R"({"id":"a","id":"b","text":"t","set_ms":1,"origin":"manual"})", std::nullopt},
      {R"({"id":"a","triggers":[{"kind":"smell","pattern":"p"}],"text":"t","set_ms":1,"origin":"manual"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_monic_document(c.doc), c.want) << c.doc;

  EXPECT_EQ(parse_monic(R"(["a"])").error().message.substr(0, 53), "invalid length 2, expected struct Monic with 5 elemen");  // at `text`: triggers has a default
  EXPECT_EQ(parse_monic(R"({"text":"t"})").error().message.substr(0, 18), "missing field `id`");
}

TEST(MonicRecords, WrittenInTheCurrentFormWithEveryKey) {
  const Monic m{"a", {}, "t", 1, MonicOrigin::Manual};
  const std::string doc = monic_document(m);
  EXPECT_EQ(doc, "{\n  \"id\": \"a\",\n  \"triggers\": [],\n  \"text\": \"t\",\n  \"set_ms\": 1,\n  \"origin\": \"manual\"\n}\n");
  EXPECT_EQ(read_monic_document(doc), m);
  const Trigger t{TriggerKind::AgentOutput, "x", false};
  EXPECT_EQ(to_compact(std::vector<Trigger>{t}), R"([{"kind":"agent-output","pattern":"x","regex":false}])");
  Monic with{"b", {t}, "n", 9, MonicOrigin::Clone};
  EXPECT_EQ(to_compact(std::vector<Monic>{with}),
            R"([{"id":"b","triggers":[{"kind":"agent-output","pattern":"x","regex":false}],"text":"n","set_ms":9,"origin":"clone"}])");
  EXPECT_EQ(read_monic_document(monic_document(with)), with);
}

}  // namespace

/*
 * Checks how monic records and the trigger and batch lists given to commands are read from JSON,
 * and how records are written back. The tests are tables of input text beside the value wanted or
 * the refusal expected, and they touch no files. Stored documents are read to an optional, so a
 * bad one is simply absent, while the parse and list readers return an error whose message is
 * compared in part. Written documents are read again and must equal the value they came from.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/context/monic_records.hpp"

namespace {

using namespace qel::store;

TEST(MonicRecords, DocumentsInBothFormsTable) {
  // One value is expected from both the object and the array form; the array gives the fields by
  // position: id, triggers, text, set_ms, origin.
  const Monic full{"alice", {Trigger{TriggerKind::Content, "deploy", true}}, "trusted", 5, MonicOrigin::KnockApprove};
  struct Case {
    std::string doc;
    std::optional<Monic> want;
  };
  // An id takes precedence over a peer: with both `a` and `bob` given, the record is `a` and gets
  // no sender trigger. The peer form still needs an origin, and a misspelt origin is refused even
  // when a peer is there. A repeated key, an unknown trigger kind or a second value after the
  // document refuses the whole text.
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

  // Only the first 53 characters are compared, which leaves the end of the message free. The array
  // has one element, yet the length reported is 2: slot 1, the triggers, may be absent, so the
  // first slot found wanting is slot 2.
  EXPECT_EQ(parse_monic(R"(["a"])").error().message.substr(0, 53), "invalid length 2, expected struct Monic with 5 elemen");  // at `text`: triggers has a default
  // With neither an id nor a peer, the refusal names the current form's key.
  EXPECT_EQ(parse_monic(R"({"text":"t"})").error().message.substr(0, 18), "missing field `id`");
}

TEST(MonicRecords, WrittenInTheCurrentFormWithEveryKey) {
  const Monic m{"a", {}, "t", 1, MonicOrigin::Manual};
  const std::string doc = monic_document(m);
  // The stored form is fixed to the byte: two-space indent, this key order, the empty trigger list
  // written out and a newline at the end.
  EXPECT_EQ(doc, "{\n  \"id\": \"a\",\n  \"triggers\": [],\n  \"text\": \"t\",\n  \"set_ms\": 1,\n  \"origin\": \"manual\"\n}\n");
  EXPECT_EQ(read_monic_document(doc), m);
  const Trigger t{TriggerKind::AgentOutput, "x", false};
  // The regex flag is written even when false, though readers accept a trigger without it.
  EXPECT_EQ(to_compact(std::vector<Trigger>{t}), R"([{"kind":"agent-output","pattern":"x","regex":false}])");
  Monic with{"b", {t}, "n", 9, MonicOrigin::Clone};
  EXPECT_EQ(to_compact(std::vector<Monic>{with}),
            R"([{"id":"b","triggers":[{"kind":"agent-output","pattern":"x","regex":false}],"text":"n","set_ms":9,"origin":"clone"}])");
  // The document form and the compact form differ only in layout here; this round trip also covers
  // a record whose trigger list is not empty.
  EXPECT_EQ(read_monic_document(monic_document(with)), with);
}

// The command input forms: what reads, and the field a refusal names.
TEST(MonicInput, TriggerListsReadByTheFieldRules) {
  // A row with `want` set must read to exactly that list; a row without it must fail with a
  // message containing `error`.
  struct Case {
    const char* text;
    std::optional<std::vector<Trigger>> want;
    const char* error = "";
  };
  // Regex defaults to false when absent, but null or the string "true" is refused. Unknown keys
  // are skipped whole, so the `kind` nested inside `note` does not count as a second kind. Kind
  // names match exactly: `Sender` and `user_input` are both unknown. In the array form
  // `["agent-output","o"]` may leave out the flag, while a fourth element is refused. One bad
  // element fails the whole list, and only white space may follow it.
  const std::vector<Case> cases = {
      {R"([{"kind":"sender","pattern":"alice"}])", std::vector<Trigger>{{TriggerKind::Sender, "alice", false}}},
      {R"([{"kind":"content","pattern":"x","regex":true}])", std::vector<Trigger>{{TriggerKind::Content, "x", true}}},
      {R"([{"pattern":"p","note":{"deep":[1,{"kind":7}]},"kind":"user-input"}])",
       std::vector<Trigger>{{TriggerKind::UserInput, "p", false}}},
      {R"(["json",["agent-output","o"],["sender","s",true]])", std::nullopt, "invalid type"},
      {R"([["agent-output","o"],["sender","s",true]])",
       std::vector<Trigger>{{TriggerKind::AgentOutput, "o", false}, {TriggerKind::Sender, "s", true}}},
      {" [ ] \n", std::vector<Trigger>{}},
      {R"([{"kind":"sender"}])", std::nullopt, "missing field `pattern`"},
      {R"([{"regex":true}])", std::nullopt, "missing field `kind`"},
      {R"([{"kind":"sender","pattern":"a","kind":"json"}])", std::nullopt, "duplicate field `kind`"},
      {R"([{"kind":"user_input","pattern":"a"}])", std::nullopt,
       "unknown variant `user_input`, expected one of `sender`, `content`, `json`, `user-input`, `agent-output`"},
      {R"([{"kind":"Sender","pattern":"a"}])", std::nullopt, "unknown variant `Sender`"},
      {R"([{"kind":"sender","pattern":"a","regex":"true"}])", std::nullopt, "invalid type: string \"true\""},
      {R"([{"kind":"sender","pattern":5}])", std::nullopt, "invalid type: integer `5`"},
      {R"([{"kind":"sender","pattern":"a","regex":null}])", std::nullopt, "invalid type: null"},
      // A kind is a unit variant: the reader wants a string there.
      {R"([{"kind":null,"pattern":"a"}])", std::nullopt, "expected value"},
      {R"([["sender"]])", std::nullopt, "invalid length 1, expected struct Trigger with 3 elements"},
      {R"([["sender","a",false,1]])", std::nullopt, "trailing characters"},
      {R"([] [])", std::nullopt, "trailing characters"},
      {R"([]x)", std::nullopt, "trailing characters"},
      {R"({"kind":"sender","pattern":"a"})", std::nullopt, "invalid type: map"},
      {"null", std::nullopt, "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = Trigger::read_list(c.text);
    if (c.want) {
      // The ASSERT forms leave the test on failure, so `*r` is read only on success; the streamed
      // error is evaluated only when the assertion fails.
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // A substring search lets a row name just the telling part of the message, whatever stands
    // around it.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
  }
}

TEST(MonicInput, BatchSpecsReadByTheFieldRules) {
  struct Case {
    const char* text;
    std::optional<std::vector<MonicSpecJson>> want;
    const char* error = "";
  };
  // The array form here is id, triggers, text. Triggers may be left out of an object but may not
  // be null. For `{}` the missing field named is `id`, ahead of `text`. Trigger errors come up
  // through the batch, as with the missing `pattern`, and a good first spec does not rescue a
  // batch whose second spec lacks its text.
  const std::vector<Case> cases = {
      {R"([{"id":"m1","text":"note"}])", std::vector<MonicSpecJson>{{"m1", {}, "note"}}},
      {R"([{"text":"t","extra":null,"triggers":[{"kind":"json","pattern":"k"}],"id":"m2"}])",
       std::vector<MonicSpecJson>{{"m2", {{TriggerKind::Json, "k", false}}, "t"}}},
      {R"([["m3",[["content","c"]],"t3"]])", std::vector<MonicSpecJson>{{"m3", {{TriggerKind::Content, "c", false}}, "t3"}}},
      {"[]", std::vector<MonicSpecJson>{}},
      {R"([{"triggers":[],"text":"t"}])", std::nullopt, "missing field `id`"},
      {R"([{"id":"m"}])", std::nullopt, "missing field `text`"},
      {R"([{}])", std::nullopt, "missing field `id`"},
      {R"([{"id":"m","text":"t","triggers":null}])", std::nullopt, "invalid type: null"},
      {R"([{"id":null,"text":"t"}])", std::nullopt, "invalid type: null"},
      {R"([{"id":"m","text":"t","triggers":[{"kind":"sender"}]}])", std::nullopt, "missing field `pattern`"},
      {R"([["m",[]]])", std::nullopt, "invalid length 2, expected struct MonicSpecJson with 3 elements"},
      {R"([{"id":"a","text":"t"},{"id":"b"}])", std::nullopt, "missing field `text`"},
      {R"([{"id":"a","text":"t"}] ,)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = MonicSpecJson::read_list(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
  }
}

}  // namespace

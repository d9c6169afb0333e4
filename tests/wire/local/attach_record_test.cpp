#include "wire/local/attach_record.hpp"

#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace qel::wire::msg {
namespace {

using testing::value_of;

std::string line_fail(std::string_view line) {
  auto r = read_attach_record(line);
  return r ? std::string("(read)") : r.error().text();
}
std::string value_fail(std::string_view text) {
  auto r = attach_record_from_value(value_of(text));
  return r ? std::string("(read)") : r.error().text();
}

constexpr const char* kTags =
    "`request`, `output`, `input`, `resize`, `size`, `exit`, `notice`, `client_policy`, "
    "`displaced`, `seal_ceremony`, `seal_ceremony_code`, `seal_ceremony_result`";

TEST(AttachRecord, EveryVariantRoundTripsThroughItsLine) {
  AttachClientPolicy pol{"2.0.0", {"linux", "windows"}, {AttachIntent::Control, AttachIntent::Viewer},
                         "please update"};
  struct Case {
    AttachRecord rec;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{attach::Request{7, 0, AttachIntent::Control, {}, 0, {}, false, {}}},
       R"({"kind":"request","session_id":7,"from_seq":0,"intent":"control"})"},
      {{attach::Request{7, 9, AttachIntent::Take, "ep-1", 1700000000000, "tk", true,
                        AttachClientIdentity{"1.2.3", "linux"}}},
       R"({"kind":"request","session_id":7,"from_seq":9,"intent":"take","endpoint_id":"ep-1","gen":1700000000000,"code":"tk","seal_ceremony":true,"client":{"version":"1.2.3","platform":"linux"}})"},
      {{attach::Output{18446744073709551615ull, B64{"aGk="}}},
       R"({"kind":"output","seq":18446744073709551615,"data_b64":"aGk="})"},
      {{attach::Input{B64{""}, 4}}, R"({"kind":"input","data_b64":"","op_id":4})"},
      {{attach::Resize{40, 120}}, R"({"kind":"resize","rows":40,"cols":120})"},
      {{attach::Size{65535, 1}}, R"({"kind":"size","rows":65535,"cols":1})"},
      {{attach::Exit{}}, R"({"kind":"exit","code":null})"},
      {{attach::Exit{-2147483647 - 1}}, R"({"kind":"exit","code":-2147483648})"},
      {{attach::Notice{"taking its controls.\n\"x\"", false}},
       R"({"kind":"notice","text":"taking its controls.\n\"x\""})"},
      {{attach::ClientPolicy{{}}}, R"({"kind":"client_policy","policies":[]})"},
      {{attach::ClientPolicy{{pol}}},
       R"({"kind":"client_policy","policies":[{"minimum_version":"2.0.0","platforms":["linux","windows"],"roles":["control","viewer"],"reason":"please update"}]})"},
      {{attach::Displaced{"rc@node"}}, R"({"kind":"displaced","by":"rc@node"})"},
      {{attach::SealCeremony{3, B64{"eA=="}, "lab", {}, {}, {}, false}},
       R"({"kind":"seal_ceremony","ceremony_id":3,"content_b64":"eA==","subnet":"lab"})"},
      {{attach::SealCeremony{3, B64{"eA=="}, "lab", "lab:a@n", B64{"cA=="}, "node1", true}},
       R"({"kind":"seal_ceremony","ceremony_id":3,"content_b64":"eA==","subnet":"lab","destination":"lab:a@n","payload_to_sign_b64":"cA==","fido2_node":"node1","offer_enroll":true})"},
      {{attach::SealCeremonyCode{3, {}, {}, {}, {}}}, R"({"kind":"seal_ceremony_code","ceremony_id":3})"},
      {{attach::SealCeremonyCode{3, "123456", "ab", "cd", "hello"}},
       R"({"kind":"seal_ceremony_code","ceremony_id":3,"code":"123456","signature_hex":"ab","enroll_pubkey_hex":"cd","enroll_backend_kind":"hello"})"},
      {{attach::SealCeremonyResult{3, "refused", "wrong code"}},
       R"({"kind":"seal_ceremony_result","ceremony_id":3,"outcome":"refused","detail":"wrong code"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_attach_record(c.rec), c.line);
    EXPECT_EQ(ndjson::encode_attach_record(c.rec), c.line + "\n");
    auto back = read_attach_record(c.line);
    ASSERT_TRUE(back) << c.line << ": " << back.error().text();
    EXPECT_EQ(*back, c.rec) << c.line;
    auto from_value = attach_record_from_value(value_of(c.line));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, c.rec);
  }
}

TEST(AttachRecord, ShortFormsAndDefaults) {
  const attach::Request plain{7, 0, AttachIntent::Control, {}, 0, {}, false, {}};
  struct Case {
    std::string text;
    AttachRecord want;
  };
  const std::vector<Case> cases = {
      {R"(["request",7,0])", {plain}},
      {R"({"kind":"request","session_id":7,"from_seq":0,"client":null,"code":null})", {plain}},
      {R"({"from_seq":0,"x":{"y":[1]},"session_id":7,"kind":"request"})", {plain}},
      {R"(["resize",40,120])", {attach::Resize{40, 120}}},
      {R"({"kind":"exit"})", {attach::Exit{}}},
      {R"(["exit",null])", {attach::Exit{}}},
      {R"({"kind":"exit","code":-1})", {attach::Exit{-1}}},
      {R"({"kind":"seal_ceremony_code","ceremony_id":1,"code":"1","enroll_pubkey_hex":"ab"})",
       {attach::SealCeremonyCode{1, "1", {}, "ab", {}}}},
      {R"(["seal_ceremony",1,"eA==","lab"])", {attach::SealCeremony{1, B64{"eA=="}, "lab", {}, {}, {}, false}}},
      {R"({"kind":"request","session_id":1,"from_seq":2,"intent":{"viewer":null}})",
       {attach::Request{1, 2, AttachIntent::Viewer, {}, 0, {}, false, {}}}},
  };
  for (const auto& c : cases) {
    auto r = read_attach_record(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(AttachRecord, FieldFaultsCarryNoPosition) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"(["request",7])", "invalid length 1, expected struct variant AttachRecord::Request with 8 elements"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"gen":null})",
       "invalid type: null, expected u64"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {R"(["resize",40,120,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["exit"])", "invalid length 0, expected struct variant AttachRecord::Exit with 1 element"},
      {R"(["exit",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"exit","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"exit","code":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"kind":"resize","rows":70000,"cols":80})", "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"resize","rows":1})", "missing field `cols`"},
      {R"({"kind":"seal_ceremony_result","ceremony_id":1,"outcome":"admitted"})", "missing field `detail`"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"client":["1.0.0","linux","x"]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"client":["1.0.0"]})",
       "invalid length 1, expected struct AttachClientIdentity with 2 elements"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"client":"x"})",
       "invalid type: string \"x\", expected struct AttachClientIdentity"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":["own"],"reason":"r"}]})",
       "unknown variant `own`, expected one of `viewer`, `control`, `take`"},
      {R"({"kind":"client_policy","policies":[["1.0.0",[],[],"r",5]]})",
       "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_fail(c.text), c.want) << c.text;
    EXPECT_EQ(value_fail(c.text), c.want) << c.text;
  }
  // A line keeps every key it names; a parsed value holds the later one.
  const std::string twice = R"({"kind":"resize","rows":1,"rows":2,"cols":3})";
  EXPECT_EQ(line_fail(twice), "duplicate field `rows`");
  auto v = attach_record_from_value(value_of(twice));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (AttachRecord{attach::Resize{2, 3}}));
}

TEST(AttachRecord, TagFaultsOfALineCarryThePosition) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"ping"})", std::string("unknown variant `ping`, expected one of ") + kTags +
                                 " at line 1 column 14"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum AttachRecord at line 1 column 7"},
      {R"({"kind":"size","kind":"size"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"rows":1})", "missing field `kind` at line 1 column 10"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_fail(c.line), c.want) << c.line;
  // The same faults from a value carry no position.
  EXPECT_EQ(value_fail(R"({"kind":"ping"})"),
            std::string("unknown variant `ping`, expected one of ") + kTags);
  EXPECT_EQ(value_fail(R"("hello")"),
            "invalid type: string \"hello\", expected internally tagged enum AttachRecord");
}

TEST(AttachRecord, TextAfterTheRecordFailsTheLine) {
  EXPECT_TRUE(read_attach_record(R"({"kind":"exit"}   )"));
  EXPECT_EQ(line_fail(R"({"kind":"exit"} x)").rfind("trailing characters at line 1 column", 0), 0u)
      << line_fail(R"({"kind":"exit"} x)");
  // A field fault inside a whole value still wins over what follows it.
  EXPECT_EQ(line_fail(R"({"kind":"resize","rows":1} x)"), "missing field `cols`");
  // A syntax fault inside the value wins over a field fault.
  EXPECT_EQ(line_fail(R"({"kind":"resize","rows":1,)").rfind("missing field", 0), std::string::npos);
}

TEST(AttachRecordDecoder, CutsLinesDropsBadOnesKeepsThePartialTail) {
  ndjson::AttachRecordDecoder dec;
  auto a = dec.decode("{\"kind\":\"resize\",\"rows\":1,\"cols\":2}\n{\"kind\":\"pi");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (AttachRecord{attach::Resize{1, 2}}));
  EXPECT_EQ(dec.pending(), "{\"kind\":\"pi");
  auto b = dec.decode("ng\"}\n{\"kind\":\"exit\"} junk\n\n{\"kind\":\"notice\",\"text\":\"hi\"}\n");
  ASSERT_EQ(b.size(), 1u);  // unknown kind, trailing junk and the blank line are dropped
  EXPECT_EQ(b[0], (AttachRecord{attach::Notice{"hi", false}}));
  EXPECT_EQ(dec.pending(), "");
}

TEST(ClientBelowMinimum, PolicyRule) {
  const AttachClientPolicy pol{"2.0.0", {"windows"}, {AttachIntent::Control}, "update please"};
  struct Case {
    std::string version, platform;
    AttachIntent intent;
    std::string reason;
    bool below;
  };
  const std::vector<Case> cases = {
      {"1.9.9", "windows", AttachIntent::Take, "update please", true},
      {"1.9.9", "windows", AttachIntent::Control, "update please", true},
      {"2.0.0", "windows", AttachIntent::Take, "update please", false},
      {"1.9", "windows", AttachIntent::Take, "update please", false},
      {"+1.9.9", "windows", AttachIntent::Take, "update please", false},
      {"1.9.9.1", "windows", AttachIntent::Take, "update please", false},
      {"1.9.9", "windows", AttachIntent::Viewer, "update please", false},
      {"1.9.9", "windows", AttachIntent::Take, " ", false},
      {"1.9.9", "linux", AttachIntent::Take, "update please", false},
      {"1.99999999999999999999.0", "windows", AttachIntent::Take, "update please", false},
  };
  for (const auto& c : cases) {
    AttachClientPolicy p = pol;
    p.reason = c.reason;
    EXPECT_EQ(version::client_below_minimum({c.version, c.platform}, c.intent, p), c.below)
        << c.version << " " << c.platform << " '" << c.reason << "'";
  }
}


TEST(AttachRecord, InputSizePolicyAndCeremonyVariants) {
  using P = AttachClientPolicy;
  using I = AttachIntent;
  struct Case {
    std::string text;
    std::optional<AttachRecord> want;
    std::string fail;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"input","data_b64":"eA==","op_id":9,"minter":{"x":1}})", AttachRecord{attach::Input{B64{"eA=="}, 9}}, ""},
      {R"({"kind":"input","data_b64":"eA=="})", {}, "missing field `op_id`"},
      {R"({"kind":"input","data_b64":"eA==","op_id":-1})", {}, "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"input","data_b64":"eA==","op_id":1.5})", {}, "invalid type: floating point `1.5`, expected u64"},
      {R"(["input","eA=="])", {}, "invalid length 1, expected struct variant AttachRecord::Input with 2 elements"},
      {R"({"kind":"size","rows":65535,"cols":0})", AttachRecord{attach::Size{65535, 0}}, ""},
      {R"({"kind":"size","rows":65536,"cols":0})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"size","rows":3})", {}, "missing field `cols`"},
      {R"({"kind":"client_policy","policies":{}})", {}, "invalid type: map, expected a sequence"},
      {R"({"kind":"client_policy","policies":null})", {}, "invalid type: null, expected a sequence"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"not a version","platforms":[],"roles":["viewer","take"],"reason":"r"}]})",
       AttachRecord{attach::ClientPolicy{{P{"not a version", {}, {I::Viewer, I::Take}, "r"}}}}, ""},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":["w"],"roles":[{"control":null}],"reason":"r"}]})",
       AttachRecord{attach::ClientPolicy{{P{"1.0.0", {"w"}, {I::Control}, "r"}}}}, ""},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":["Control"],"reason":"r"}]})",
       {}, "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":["admin"],"reason":"r"}]})",
       {}, "unknown variant `admin`, expected one of `viewer`, `control`, `take`"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":"w","roles":[],"reason":"r"}]})",
       {}, "invalid type: string \"w\", expected a sequence"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":[{}],"reason":"r"}]})",
       {}, "invalid value: map, expected map with a single key"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":[{"take":null,"viewer":null}],"reason":"r"}]})",
       {}, "invalid value: map, expected map with a single key"},
      {R"({"kind":"client_policy","policies":[{"minimum_version":"1.0.0","platforms":[],"roles":[1],"reason":"r"}]})",
       {}, "invalid type: integer `1`, expected string or map"},
      {R"({"kind":"seal_ceremony","ceremony_id":4,"content_b64":"","subnet":"lab","destination":null})",
       AttachRecord{attach::SealCeremony{4, B64{""}, "lab", {}, {}, {}, false}}, ""},
      {R"({"kind":"seal_ceremony","ceremony_id":4,"content_b64":"","subnet":"lab","offer_enroll":null})", {},
       "invalid type: null, expected a boolean"},
      {R"({"kind":"seal_ceremony","content_b64":""})", {}, "missing field `ceremony_id`"},
      {R"(["seal_ceremony",1,"eA==","lab",null,null,"n",true])",
       AttachRecord{attach::SealCeremony{1, B64{"eA=="}, "lab", {}, {}, "n", true}}, ""},
      {R"(["seal_ceremony",1,"eA=="])", {},
       "invalid length 2, expected struct variant AttachRecord::SealCeremony with 7 elements"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"client":{"version":"1.0.0","platform":null}})", {},
       "invalid type: null, expected a string"},
      {R"(["request",1,0,"viewer",null,0,null,false,null])",
       AttachRecord{attach::Request{1, 0, I::Viewer, {}, 0, {}, false, {}}}, ""},
  };
  for (const auto& c : cases) {
    auto r = read_attach_record(c.text);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.fail) << c.text;
    EXPECT_EQ(value_fail(c.text), c.fail.empty() ? "(read)" : c.fail) << c.text;
    if (r && c.want) {
      EXPECT_EQ(*r, *c.want) << c.text;
      EXPECT_EQ(read_attach_record(write_attach_record(*r)).value(), *r) << c.text;
    }
  }
  EXPECT_EQ(line_fail(R"({"kind":"client_policy","policies":[{"minimum_version":"1","platforms":[],"roles":[],"reason":"a","reason":"b"}]})"),
            "duplicate field `reason`");
}

}  // namespace
}  // namespace qel::wire::msg

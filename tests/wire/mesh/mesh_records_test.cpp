#include "wire/mesh/mesh_records.hpp"

#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"

namespace qel::wire {
namespace {

using testing::value_of;

TEST(WebRecord, RoundTripsEveryVariant) {
  struct Case {
    WebRecord rec;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{web::Web{"/a", {}, false, {}}}, R"({"kind":"web","path":"/a","head":false})"},
      {{web::Web{"/a", "q=1", true, "bytes=0-1"}},
       R"({"kind":"web","path":"/a","query":"q=1","head":true,"range":"bytes=0-1"})"},
      {{web::ServeFor{"/f", "lab", 60000, {}}},
       R"({"kind":"serve_for","path":"/f","audience":"lab","ttl_ms":60000})"},
      {{web::ServeFor{"/f", "lab", 1, "me"}},
       R"({"kind":"serve_for","path":"/f","audience":"lab","ttl_ms":1,"origin":"me"})"},
      {{web::ServeForReply{"http://x/y", "y"}},
       R"({"kind":"serve_for_reply","url":"http://x/y","served_name":"y"})"},
      {{web::WebReply{200, {{"a", "b"}, {"c", ""}}}},
       R"({"kind":"web_reply","status":200,"headers":[["a","b"],["c",""]]})"},
      {{web::WebChunk{B64{"eHk="}}}, R"({"kind":"web_chunk","data_b64":"eHk="})"},
      {{web::WebDone{}}, R"({"kind":"web_done"})"},
      {{web::WebErr{"x", false}}, R"({"kind":"web_err","message":"x","refused":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_web_record(c.rec), c.line);
    auto back = read_web_record(c.line);
    ASSERT_TRUE(back) << c.line << ": " << back.error().text();
    EXPECT_EQ(*back, c.rec);
    auto fv = web_record_from_value(value_of(c.line));
    ASSERT_TRUE(fv) << fv.error().text();
    EXPECT_EQ(*fv, c.rec);
  }
}

TEST(WebRecord, ReadingRules) {
  struct Case {
    std::string line;
    std::optional<WebRecord> want;
    std::string fail;
  };
  const std::vector<Case> cases = {
      {R"(["web","/a"])", WebRecord{web::Web{"/a", {}, false, {}}}, ""},
      {R"({"kind":"web_done","x":1})", WebRecord{web::WebDone{}}, ""},
      {R"(["web_done"])", WebRecord{web::WebDone{}}, ""},
      {R"(["web_done",1])", {}, "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"web_reply","status":200,"headers":[["a"]]})", {},
       "invalid length 1, expected a tuple of size 2"},
      {R"({"kind":"web_reply","status":200,"headers":[["a","b","c"]]})", {},
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"web_reply","status":200,"headers":["a"]})", {},
       "invalid type: string \"a\", expected a tuple of size 2"},
      {R"({"kind":"web_err","message":"x"})", WebRecord{web::WebErr{"x", false}}, ""},
      {R"({"kind":"web_err","message":"x","refused":null})", {},
       "invalid type: null, expected a boolean"},
      {R"(["serve_for","/f","lab"])", {},
       "invalid length 2, expected struct variant WebRecord::ServeFor with 4 elements"},
      {R"({"kind":"web_chunk"})", {}, "missing field `data_b64`"},
      {R"({"kind":"web","path":"/a"})", WebRecord{web::Web{"/a", {}, false, {}}}, ""},
      {R"({"kind":"web","path":"/a","query":null})", WebRecord{web::Web{"/a", {}, false, {}}}, ""},
      {R"({"kind":"web","path":"/a","head":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"kind":"web","path":"/a","path":"/b"})", {}, "duplicate field `path`"},
      {R"({"kind":"web","path":null})", {}, "invalid type: null, expected a string"},
      {R"(["web"])", {}, "invalid length 0, expected struct variant WebRecord::Web with 4 elements"},
      {R"(["web","/a",null,true])", WebRecord{web::Web{"/a", {}, true, {}}}, ""},
      {R"({"kind":"web_reply","status":200,"headers":[]})", WebRecord{web::WebReply{200, {}}}, ""},
      {R"({"kind":"web_reply","status":0,"headers":[["a","b"],["a","c"]]})",
       WebRecord{web::WebReply{0, {{"a", "b"}, {"a", "c"}}}}, ""},
      {R"({"kind":"web_reply","status":65536,"headers":[]})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"web_reply","status":-1,"headers":[]})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"kind":"web_reply","status":200.5,"headers":[]})", {}, "invalid type: floating point `200.5`, expected u16"},
      {R"({"kind":"web_reply","headers":[]})", {}, "missing field `status`"},
      {R"({"kind":"web_reply","status":200})", {}, "missing field `headers`"},
      {R"({"kind":"web_reply","status":200,"headers":null})", {}, "invalid type: null, expected a sequence"},
      {R"(["web_reply",200])", {}, "invalid length 1, expected struct variant WebRecord::WebReply with 2 elements"},
      {R"({"kind":"web_done","extra":{"x":[1,2]}})", WebRecord{web::WebDone{}}, ""},
      {R"({"kind":"web_err","message":"gone"})", WebRecord{web::WebErr{"gone", false}}, ""},
      {R"({"kind":"web_err","refused":true})", {}, "missing field `message`"},
      {R"(["web_err"])", {}, "invalid length 0, expected struct variant WebRecord::WebErr with 2 elements"},
      {R"(["web_err","m",true,1])", {}, "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_web_record(c.line);
    if (c.want) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().text(), c.fail) << c.line;
    }
  }
  EXPECT_EQ(read_web_record(R"({"kind":"webb"})").error().text(),
            "unknown variant `webb`, expected one of `web`, `serve_for`, `serve_for_reply`, "
            "`web_reply`, `web_chunk`, `web_done`, `web_err` at line 1 column 14");
  EXPECT_EQ(read_web_record(R"({"kind":true})").error().text(),
            "invalid type: boolean `true`, expected variant identifier at line 1 column 12");
}

TEST(WebRecordDecoder, KeepsGoodLinesOnly) {
  ndjson::WebRecordDecoder dec;
  auto got = dec.decode("{\"kind\":\"web_done\"}\nnot json\n{\"kind\":\"web_chunk\",\"data_b64\":\"\"}\n{\"kind\"");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (WebRecord{web::WebDone{}}));
  EXPECT_EQ(got[1], (WebRecord{web::WebChunk{B64{""}}}));
  EXPECT_EQ(dec.pending(), "{\"kind\"");
}

TEST(AppliedRecord, ReadsEachPhase) {
  using P = applied::AppliedPending;
  struct Case {
    std::string text;
    AppliedRecord want;
  };
  const std::vector<Case> cases = {
      {R"({"phase":"applied","version":7})", {applied::Applied{7}}},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"b","candidate_started_ms":1})",
       {P{7, "b", 1, {}}}},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"b","candidate_started_ms":1,"prior_version":null})",
       {P{7, "b", 1, {}}}},
      {"{\n  \"phase\": \"rolled-back\",\n  \"quarantine_version\": 9,\n  \"running_version\": 8,\n  \"rollback_binary\": \"b\"\n}\n",
       {applied::RolledBack{9, 8, "b"}}},
      {R"(["applied-pending",7,"b",1])", {P{7, "b", 1, {}}}},
  };
  for (const auto& c : cases) {
    auto r = read_applied_record(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want);
    auto again = read_applied_record(write_applied_record(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
  EXPECT_EQ(write_applied_record({P{7, "b", 1, 6}}),
            R"({"phase":"applied-pending","version":7,"rollback_binary":"b","candidate_started_ms":1,"prior_version":6})");
  // An unknown prior version is written as null, never left out.
  EXPECT_EQ(write_applied_record({P{7, "b", 1, {}}}),
            R"({"phase":"applied-pending","version":7,"rollback_binary":"b","candidate_started_ms":1,"prior_version":null})");
  EXPECT_EQ(read_applied_record(R"({"phase":"applied"})").error().text(), "missing field `version`");
  EXPECT_EQ(read_applied_record(R"({"phase":"done"})").error().text(),
            "unknown variant `done`, expected one of `applied-pending`, `applied`, `rolled-back` at "
            "line 1 column 15");
}

TEST(KeyCmd, FirstVariantThatReadsWins) {
  struct Case {
    std::string line;
    std::optional<KeyCmd> want;
  };
  const std::vector<Case> cases = {
      {R"({"key":"enter"})", KeyCmd{KeyCmd::Key{"enter"}}},
      {R"({"text":"ls"})", KeyCmd{KeyCmd::Text{"ls"}}},
      {R"({"delay_ms":250})", KeyCmd{KeyCmd::Delay{250}}},
      {R"({"commit":true})", KeyCmd{KeyCmd::Commit{true}}},
      {R"({"key":"a","text":"b"})", KeyCmd{KeyCmd::Key{"a"}}},
      {R"({"key":1,"text":"b"})", KeyCmd{KeyCmd::Text{"b"}}},
      {R"({"key":"a","key":"b","text":"t"})", KeyCmd{KeyCmd::Text{"t"}}},
      {R"({"delay_ms":-1})", {}},
      {R"({"commit":1})", {}},
      {R"({})", {}},
      {R"(["enter"])", {}},
      {R"("enter")", {}},
      {R"({"text":"t","delay_ms":5})", KeyCmd{KeyCmd::Text{"t"}}},
      {R"({"delay_ms":5,"commit":true})", KeyCmd{KeyCmd::Delay{5}}},
      {R"({"commit":false})", KeyCmd{KeyCmd::Commit{false}}},
      {R"({"commit":"true"})", {}},
      {R"({"delay_ms":2.5})", {}},
      {R"({"delay_ms":-1,"commit":true})", KeyCmd{KeyCmd::Commit{true}}},
      {R"({"key":"a","key":"b"})", {}},
      {R"({"key":null})", {}},
      {"null", {}},
      {"  {\"key\":\"tab\"}  \r\n", KeyCmd{KeyCmd::Key{"tab"}}},
  };
  for (const auto& c : cases) {
    auto r = read_key_cmd(c.line);
    if (c.want) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().text(), key_cmd_no_match) << c.line;
    }
  }
  // Two values on one line: the line fails.
  EXPECT_FALSE(read_key_cmd(R"({"key":"a"} {"key":"b"})"));
  // Not JSON at all: the JSON reader's own text, with its position.
  auto bad = read_key_cmd(R"({"key":)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().has_position) << bad.error().text();
}

TEST(DeadlineAnchor, ReadsFromText) {
  auto r = read_deadline_anchor(R"({"anchor_ms":5,"interval_ms":60000})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (DeadlineAnchor{5, 60000}));
  EXPECT_EQ(*read_deadline_anchor(write_deadline_anchor({1, 2})), (DeadlineAnchor{1, 2}));
  EXPECT_EQ(write_deadline_anchor({1, 2}), R"({"anchor_ms":1,"interval_ms":2})");
  EXPECT_EQ(read_deadline_anchor(R"([5])").error().text(),
            "invalid length 1, expected struct DeadlineAnchor with 2 elements at line 1 column 3");
  EXPECT_EQ(read_deadline_anchor(R"({"anchor_ms":1,"anchor_ms":2,"interval_ms":3})").error().text(),
            "duplicate field `anchor_ms` at line 1 column 26");
  EXPECT_EQ(read_deadline_anchor(R"([1,2,3])").error().text().rfind("trailing characters at line 1", 0),
            0u)
      << read_deadline_anchor(R"([1,2,3])").error().text();
}

TEST(HelloCheck, VersionFirstThenRole) {
  EXPECT_TRUE(check_hello({1, Role::Brain}, Role::Brain));
  EXPECT_TRUE(check_hello({7, Role::Broker}, Role::Broker));
  EXPECT_EQ(check_hello({0, Role::Brain}, Role::Brain).error(),
            "peer protocol version 0 below minimum supported 1");
  EXPECT_EQ(check_hello({0, Role::Brain}, Role::Broker).error(),
            "peer protocol version 0 below minimum supported 1");
  EXPECT_EQ(check_hello({1, Role::Brain}, Role::Broker).error(),
            "expected peer role Broker, got Brain");
}

}  // namespace
}  // namespace qel::wire

#include "wire/local/serve.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/json_codec.hpp"
#include "wire/codec_cases.hpp"

namespace qel::wire::serve {
namespace {

using testing::value_of;

ServedEntry entry() {
  ServedEntry e;
  e.id = "0d9c1c2e-8a51-4c33-9f59-8f0c5f6a1b2c";
  e.kind = proto::ServedKind::Attachment;
  e.path = "/home/q/serve/snapshots/x";
  e.served_name = "notes.txt";
  e.registered_at_ms = 17;
  e.ttl_ms = 1000;
  e.origin = "alpha";
  return e;
}
constexpr const char* kEntry =
    R"({"id":"0d9c1c2e-8a51-4c33-9f59-8f0c5f6a1b2c","kind":"attachment","path":"/home/q/serve/snapshots/x",)"
    R"("served_name":"notes.txt","registered_at_ms":17,"ttl_ms":1000,"audience":null,"origin":"alpha",)"
    R"("adapter":null,"short_alias":false})";

std::string req_fail(std::string_view text) {
  auto r = read_serve_request(value_of(text));
  return r ? std::string("(read)") : r.error().text();
}

TEST(ServeRecords, RequestsRoundTripWithTheTagFirstAndNulls) {
  struct Case {
    ServeRequest req;
    std::string json;
  };
  const std::vector<Case> cases{
      {{req::Add{"/a", std::nullopt, std::nullopt}}, R"({"op":"add","path":"/a","as_name":null,"origin":null})"},
      {{req::Attach{"/a b", "n", "me", 5, std::nullopt}},
       R"({"op":"attach","path":"/a b","as_name":"n","origin":"me","ttl_ms":5,"audience":null})"},
      {{req::AddScoped{"/a", std::nullopt, std::nullopt, 9, "peer"}},
       R"({"op":"add_scoped","path":"/a","as_name":null,"origin":null,"ttl_ms":9,"audience":"peer"})"},
      {{req::Remove{"x"}}, R"({"op":"remove","name_or_id":"x"})"},
      {{req::List{}}, R"({"op":"list"})"},
      {{req::List{"0d9c"}}, R"({"op":"list","after":"0d9c"})"},
      {{req::Reconcile{}}, R"({"op":"reconcile"})"},
      {{req::DocsStatus{}}, R"({"op":"docs_status"})"},
      {{req::LanBootstrap{5470}}, R"({"op":"lan_bootstrap","port":5470})"},
      {{req::LanBootstrap{}}, R"({"op":"lan_bootstrap","port":null})"},
      {{req::LanStop{}}, R"({"op":"lan_stop"})"},
      {{req::LanStatus{}}, R"({"op":"lan_status"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::json::to_compact(write_serve_request(c.req)), c.json);
    auto back = parse_serve_request(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().text();
    EXPECT_EQ(*back, c.req) << c.json;
  }
}

TEST(ServeRecords, ResultsRoundTrip) {
  struct Case {
    ServeResult res;
    std::string json;
  };
  const std::vector<Case> cases{
      {{res::Entry{entry()}}, std::string(R"({"outcome":"entry","entry":)") + kEntry + "}"},
      {{res::Attached{entry(), 42}}, std::string(R"({"outcome":"attached","entry":)") + kEntry + R"(,"bytes":42})"},
      {{res::Removed{entry()}}, std::string(R"({"outcome":"removed","entry":)") + kEntry + "}"},
      {{res::Listed{{}}}, R"({"outcome":"listed","entries":[]})"},
      {{res::Listed{{entry()}, true}}, std::string(R"({"outcome":"listed","entries":[)") + kEntry + R"(],"more":true})"},
      {{res::Refused{"no"}}, R"({"outcome":"refused","error":"no"})"},
      {{res::DocsStatus{}}, R"({"outcome":"docs_status","port":null})"},
      {{res::DocsStatus{5474, std::nullopt}}, R"({"outcome":"docs_status","port":5474})"},
      {{res::DocsStatus{std::nullopt, "port 5474: Address already in use"}},
       R"({"outcome":"docs_status","port":null,"unbound":"port 5474: Address already in use"})"},
      {{res::LanUp{"http://10.0.0.2:5470/install", {{"x86_64-unknown-linux-gnu", "ab"}}, 5470, true, std::nullopt}},
       R"({"outcome":"lan_up","url":"http://10.0.0.2:5470/install","shas":[["x86_64-unknown-linux-gnu","ab"]],"port":5470,"already_up":true,"binder":null})"},
      {{res::LanStopped{"LAN_BOOTSTRAP_NOT_UP"}}, R"({"outcome":"lan_stopped","code":"LAN_BOOTSTRAP_NOT_UP"})"},
      {{res::LanRefused{"LAN_BOOTSTRAP_POISONED"}}, R"({"outcome":"lan_refused","code":"LAN_BOOTSTRAP_POISONED"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proto::json::to_compact(write_serve_result(c.res)), c.json);
    auto back = parse_serve_result(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().text();
    EXPECT_EQ(*back, c.res) << c.json;
    EXPECT_EQ(read_serve_result(value_of(c.json)), back);
  }
}

TEST(ServeRecords, ReadingRules) {
  // Any order, unknown keys ignored, null the same as absent.
  auto r = read_serve_request(value_of(R"({"ttl_ms":3,"x":1,"path":"/p","origin":null,"op":"attach"})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (ServeRequest{req::Attach{"/p", std::nullopt, std::nullopt, 3, std::nullopt}}));

  EXPECT_NE(req_fail(R"({"op":"serve"})").find("unknown variant `serve`, expected one of `add`, `attach`, "
                                                "`add_scoped`, `remove`, `list`, `reconcile`, `docs_status`, "
                                                "`lan_bootstrap`, `lan_stop`, `lan_status`"),
            std::string::npos)
      << req_fail(R"({"op":"serve"})");
  EXPECT_NE(req_fail(R"({"op":"attach","path":"/p"})").find("missing field `ttl_ms`"), std::string::npos);
  EXPECT_NE(req_fail(R"({"op":"add_scoped","path":"/p","ttl_ms":1})").find("missing field `audience`"),
            std::string::npos);
  EXPECT_NE(req_fail(R"({"path":"/p"})").find("missing field `op`"), std::string::npos);
  for (const char* wrong : {R"("attach")", "3", "true", "null"})
    EXPECT_NE(req_fail(wrong).find("expected internally tagged enum ServeRequest"), std::string::npos)
        << wrong << ": " << req_fail(wrong);

  auto bad = read_serve_result(value_of(R"({"outcome":"error","error":"x"})"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("`entry`, `attached`, `removed`, `listed`, `refused`, `docs_status`, "
                                    "`lan_up`, `lan_stopped`, `lan_refused`"),
            std::string::npos)
      << bad.error().text();
}

// Entries of `n` ids, each with a path of `path_len` bytes.
std::vector<ServedEntry> entries(std::size_t n, std::size_t path_len = 40) {
  std::vector<ServedEntry> v;
  for (std::size_t i = 0; i < n; ++i) {
    ServedEntry e = entry();
    e.id = "id-" + std::to_string(1000 + i);  // all of one width
    e.path = "/" + std::string(path_len, 'p');
    v.push_back(e);
  }
  return v;
}

std::vector<std::string> ids(const std::vector<ServedEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

TEST(ServeListPages, PagesStayUnderTheirBoundAndJoinToTheWhole) {
  const auto all = entries(23);
  const std::size_t one = proto::json::to_compact_record(all[0]).size() + 1;
  for (std::size_t budget : {one, one + 1, 3 * one, 3 * one + one / 2, 100 * one}) {
    std::vector<ServedEntry> joined;
    std::optional<std::string> after;
    int pages = 0;
    for (bool more = true; more; ++pages) {
      auto page = list_page(all, after, budget);
      ASSERT_TRUE(page) << page.error();
      ASSERT_FALSE(page->entries.empty());
      // The page's own frame stays within its bound, give or take the record around it.
      EXPECT_LE(proto::json::to_compact(write_serve_result(ServeResult{*page})).size(), budget + 64);
      joined.insert(joined.end(), page->entries.begin(), page->entries.end());
      after = page->entries.back().id;
      more = page->more;
      ASSERT_LT(pages, 100);
    }
    EXPECT_EQ(joined, all) << budget;
    EXPECT_EQ(pages, static_cast<int>((all.size() + budget / one - 1) / (budget / one))) << budget;
  }
}

TEST(ServeListPages, EdgesOfTheCursorAndTheBound) {
  // No entries: one page that says nothing follows.
  auto none = list_page({}, std::nullopt, 100);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, res::Listed{});
  const auto all = entries(3, 500);
  // An entry larger than the page still travels, one a page.
  auto big = list_page(all, std::nullopt, 10);
  ASSERT_TRUE(big);
  EXPECT_EQ(ids(big->entries), std::vector<std::string>{"id-1000"});
  EXPECT_TRUE(big->more);
  // The last entry as cursor: an empty, final page.
  auto end = list_page(all, std::string("id-1002"), 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, res::Listed{});
  // A cursor whose entry is gone cannot say where the rest begins.
  auto gone = list_page(all, std::string("id-1009"), 10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kListMovedText);
  // Within the bound, the whole list in one page, as before.
  auto whole = list_page(all, std::nullopt, kListPageBytes);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (res::Listed{all, false}));
}

TEST(ServeRecords, EdgeCasesOfRequestsResultsAndEntries) {
  const std::string e5 = R"({"id":"i","kind":"file","path":"/p","served_name":"n","registered_at_ms":1)";
  ServedEntry plain;
  plain.id = "i";
  plain.path = "/p";
  plain.served_name = "n";
  plain.registered_at_ms = 1;
  struct Case {
    std::string text;
    bool request;  // else a result
    std::string fail;
  };
  const std::vector<Case> cases = {
      {R"({"op":"lan_bootstrap"})", true, ""},
      {R"({"op":"lan_bootstrap","port":null})", true, ""},
      {R"({"op":"lan_bootstrap","port":70000})", true, "invalid value: integer `70000`, expected u16"},
      {R"({"op":"add","path":"/p","later":[1,{"x":null}]})", true, ""},
      {R"({"op":"add","as_name":"a","origin":"o"})", true, "missing field `path`"},
      {R"({"op":"add_scoped","path":"/p","audience":"lab"})", true, "missing field `ttl_ms`"},
      {R"({"op":"add_scoped","path":"/p","ttl_ms":5})", true, "missing field `audience`"},
      {R"({"op":"add","op":"add","path":"/p"})", true, "duplicate field `op`"},
      {R"({"op":"attach","path":"/p","ttl_ms":null})", true, "invalid type: null, expected u64"},
      {R"({"op":"attach","path":"/p","ttl_ms":500})", true, ""},
      {R"({"op":"remove","name_or_id":"a","name_or_id":"b"})", true, "duplicate field `name_or_id`"},
      {R"(["attach","/p",null,null,500,null])", true, ""},
      {R"(["attach","/p",null,null,500])", true, "invalid length 4, expected struct variant ServeRequest::Attach with 5 elements"},
      {R"(["add","/p",null])", true, "invalid length 2, expected struct variant ServeRequest::Add with 3 elements"},
      {R"(["add","/p",null,null,1])", true, "invalid length 4, expected 3 elements in sequence"},
      {R"({"op":"list","anything":[1]})", true, ""},
      {R"(["reconcile",1])", true, "invalid length 1, expected 0 elements in sequence"},
      {R"(["list",1])", true, "invalid type: integer `1`, expected a string"},
      {R"(["list"])", true, ""},
      {R"({"op":"list","after":null})", true, ""},
      {R"({"outcome":"listed","entries":[],"more":null})", false, "invalid type: null, expected a boolean"},
      {R"([])", true, "missing field `op`"},
      {R"({"outcome":"lan_up","url":"u","port":1})", false, "missing field `shas`"},
      {R"({"outcome":"attached","bytes":12})", false, "missing field `entry`"},
      {R"({"outcome":"lan_bootstrap"})", false, "unknown variant `lan_bootstrap`"},
      {R"(["lan_bootstrap"])", true, "invalid length 0, expected struct variant ServeRequest::LanBootstrap with 1 element"},
      {R"(["lan_stopped"])", false, "invalid length 0, expected struct variant ServeResult::LanStopped with 1 element"},
      {R"({"outcome":"attached","entry":)" + e5 + R"(},"bytes":"12"})", false, "invalid type: string \"12\", expected u64"},
      {R"({"outcome":"entry","entry":{"id":"i","kind":{"dir":null},"path":"/p","served_name":"n","registered_at_ms":1}})", false, ""},
      {R"({"outcome":"error","error":"x"})", false, "unknown variant `error`"},
      {R"({"outcome":"attached","entry":)" + e5 + R"(},"bytes":1,"bytes":2})", false, "duplicate field `bytes`"},
      {R"({"outcome":"lan_up","url":"http://h:1/","shas":[["x86_64-linux","ab"]],"port":1,"already_up":false})", false, ""},
      {R"({"outcome":"lan_up","url":"u","shas":[["x86_64-linux"]],"port":1,"already_up":false})", false,
       "invalid length 1, expected a tuple of size 2"},
      {R"({"outcome":"lan_up","url":"u","shas":["ab"],"port":1,"already_up":false})", false,
       "invalid type: string \"ab\", expected a tuple of size 2"},
      {R"({"outcome":"lan_stopped"})", false, ""},
      {R"({"outcome":"docs_status"})", false, ""},
      {R"({"outcome":"docs_status","port":null})", false, ""},
      {R"({"outcome":"docs_status","port":65535})", false, ""},
      {R"({"outcome":"docs_status","port":65536})", false, "invalid value: integer `65536`, expected u16"},
      {R"({"outcome":"docs_status","port":-1})", false, "invalid value: integer `-1`, expected u16"},
      {R"({"outcome":"listed","entries":[]})", false, ""},
      {R"({"outcome":"listed","entries":{}})", false, "invalid type: map, expected a sequence"},
      {R"({"outcome":"entry","entry":)" + e5 + R"(},"beside":1})", false, ""},
      {R"({"outcome":"entry","entry":)" + e5 + R"(,"eleventh":1}})", false, "unknown field `eleventh`"},
      {R"({"outcome":"entry","entry":)" + e5 + R"(,"short_alias":null}})", false, "invalid type: null, expected a boolean"},
      {R"({"outcome":"entry","entry":)" + e5 + R"(,"ttl_ms":null}})", false, ""},
      {R"({"outcome":"entry","entry":{"id":"i","kind":"File","path":"/p","served_name":"n","registered_at_ms":1}})", false,
       "unknown variant `File`"},
      {R"({"outcome":"entry","entry":{"id":"i","kind":"dir","path":"/p","served_name":"n","registered_at_ms":1.5}})", false,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"outcome":"entry","entry":{"id":"i","kind":"dir","path":"/p","served_name":"n","registered_at_ms":-1}})", false,
       "invalid value: integer `-1`, expected u64"},
      {R"({"outcome":"entry","entry":["i","file","/p","n",1,null,null,null,null]})", false, ""},
      {R"({"outcome":"entry","entry":["i","file","/p","n",1,null,null,null]})", false,
       "invalid length 8, expected struct ServedEntry with 10 elements"},
  };
  // Read from the frame's text, where a repeated key is still seen; a payload value
  // that reads from text reads the same.
  for (const auto& c : cases) {
    std::string got;
    if (c.request) {
      auto r = parse_serve_request(c.text);
      if (!r) got = r.error().message;
      else {
        EXPECT_EQ(read_serve_request(value_of(c.text)), r) << c.text;
        EXPECT_EQ(read_serve_request(write_serve_request(*r)).value(), *r) << c.text;
      }
    } else {
      auto r = parse_serve_result(c.text);
      if (!r) got = r.error().message;
      else {
        EXPECT_EQ(read_serve_result(value_of(c.text)), r) << c.text;
        EXPECT_EQ(read_serve_result(write_serve_result(*r)).value(), *r) << c.text;
      }
    }
    if (c.fail.empty())
      EXPECT_EQ(got, "") << c.text;
    else
      EXPECT_EQ(got.substr(0, c.fail.size()), c.fail) << c.text;
  }

  auto lan = read_serve_request(value_of(R"({"op":"lan_bootstrap","port":null})"));
  EXPECT_EQ(*lan, (ServeRequest{req::LanBootstrap{}}));
  auto att = read_serve_request(value_of(R"(["attach","/p",null,null,500,null])"));
  EXPECT_EQ(*att, (ServeRequest{req::Attach{"/p", {}, {}, 500, {}}}));
  auto up = read_serve_result(value_of(R"({"outcome":"lan_up","url":"u","shas":[],"port":1,"already_up":true})"));
  EXPECT_FALSE(std::get<res::LanUp>(up->v).binder);
  auto stopped = read_serve_result(value_of(R"({"outcome":"lan_stopped"})"));
  EXPECT_FALSE(std::get<res::LanStopped>(stopped->v).code);
  auto nine = read_serve_result(value_of(R"({"outcome":"entry","entry":["i","file","/p","n",1,null,null,null,null]})"));
  EXPECT_EQ(std::get<res::Entry>(nine->v).entry, plain);
  auto five = read_serve_result(value_of(R"({"outcome":"entry","entry":)" + e5 + "}}"));
  EXPECT_EQ(std::get<res::Entry>(five->v).entry, plain);
  // Absent optionals are written as null, between the registration time and the alias.
  EXPECT_EQ(proto::json::to_compact(write_serve_result(ServeResult{res::Entry{plain}})),
            R"({"outcome":"entry","entry":{"id":"i","kind":"file","path":"/p","served_name":"n","registered_at_ms":1,)"
            R"("ttl_ms":null,"audience":null,"origin":null,"adapter":null,"short_alias":false}})");
}

}  // namespace
}  // namespace qel::wire::serve

#include "wire/local/serve.hpp"

#include <gtest/gtest.h>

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
      {{res::Refused{"no"}}, R"({"outcome":"refused","error":"no"})"},
      {{res::DocsStatus{}}, R"({"outcome":"docs_status","port":null})"},
      {{res::DocsStatus{5474}}, R"({"outcome":"docs_status","port":5474})"},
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

}  // namespace
}  // namespace qel::wire::serve

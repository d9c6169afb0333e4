#include "wire/local/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/local/msg_net.hpp"
#include "wire/local/msg_seedmap.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/msg_test_util.hpp"

namespace qel::wire {
namespace {

namespace json = proto::json;

json::JsonValue value(std::string_view text) { return *json::parse_value(text); }

TEST(Envelope, WritesCompactInFieldOrder) {
  EXPECT_EQ(write_envelope(Envelope::make("ping")), R"({"protocol_version":1,"kind":"ping","payload":null})");
  EXPECT_EQ(write_envelope(Envelope::make("spawned", value(R"({"session_id":1,"pid":null})"))),
            R"({"protocol_version":1,"kind":"spawned","payload":{"session_id":1,"pid":null}})");
  EXPECT_EQ(write_envelope(hello_envelope(Role::Brain)),
            R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

// The kind comes from the record's type; a bare record has a null payload and a
// sibling kind carries the payload of the record it shares.
TEST(Envelope, KindComesFromTheRecord) {
  msg::SpawnReq spawn;
  spawn.program = "sh";
  spawn.rows = 24;
  spawn.cols = 80;
  const std::string spawn_payload = R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":""})";
  struct Case {
    Envelope env;
    std::string frame;
  };
  const Case cases[] = {
      {envelope_of(msg::SessionsReq{}), R"({"protocol_version":1,"kind":"sessions","payload":null})"},
      {envelope_of(msg::PingReq{}), R"({"protocol_version":1,"kind":"ping","payload":null})"},
      {envelope_of(msg::NetDialSubmitted{}), R"({"protocol_version":1,"kind":"net-dial-submitted","payload":null})"},
      {envelope_of(msg::KillReq{7}), R"({"protocol_version":1,"kind":"kill","payload":{"session_id":7}})"},
      {envelope_of(spawn), R"({"protocol_version":1,"kind":"spawn","payload":)" + spawn_payload + "}"},
      {envelope_of(msg::SpawnFreshReq{spawn}),
       R"({"protocol_version":1,"kind":"spawn-fresh","payload":)" + spawn_payload + "}"},
      {envelope_of(msg::NetDialSubmitReq{{value(R"({"id":"ab"})"), std::nullopt, std::nullopt}}),
       R"({"protocol_version":1,"kind":"net-dial-submit","payload":{"addr":{"id":"ab"}}})"},
      {envelope_of(Hello{}), R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_envelope(c.env), c.frame);
    auto back = read_envelope(c.frame);
    ASSERT_TRUE(back) << c.frame;
    EXPECT_EQ(*back, c.env);
  }
}

TEST(Envelope, MatchesAKindExactly) {
  EXPECT_TRUE(is<msg::SpawnReq>(Envelope::make("spawn")));
  EXPECT_FALSE(is<msg::SpawnReq>(Envelope::make("spawn-fresh")));
  EXPECT_TRUE(is<msg::SpawnFreshReq>(Envelope::make("spawn-fresh")));
  EXPECT_FALSE(is<msg::SpawnReq>(Envelope::make("Spawn")));
  EXPECT_FALSE(is<msg::SpawnReq>(Envelope::make("spawn ")));
  EXPECT_FALSE(is<msg::ViewerEvictedEvent>(Envelope::make("viewer-evicted")));
  // A sibling kind reads as the record it shares.
  auto fresh = read_payload<msg::SpawnFreshReq>(envelope_of(msg::SpawnFreshReq{{.program = "sh", .rows = 1}}));
  ASSERT_TRUE(fresh) << fresh.error().text();
  static_assert(std::is_same_v<decltype(fresh)::value_type, msg::SpawnReq>);
  EXPECT_EQ(fresh->program, "sh");
  EXPECT_EQ(fresh->rows, 1);
}

TEST(Envelope, ReadsObjectAndArrayForms) {
  struct Case {
    const char* body;
    std::uint32_t version;
    const char* kind;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"ping"})", 1, "ping", "null"},
      {R"({"protocol_version":1,"kind":"ping","payload":null})", 1, "ping", "null"},
      {R"({"kind":"x","payload":[1,{"a":"b"}],"protocol_version":2})", 2, "x", R"([1,{"a":"b"}])"},
      {R"({"protocol_version":4294967295,"kind":"","extra":{"deep":[1,2]},"payload":"s"})", 4294967295u, "", R"("s")"},
      {R"([1,"ping"])", 1, "ping", "null"},
      {R"([0,"k",{"x":1}])", 0, "k", R"({"x":1})"},
      {" \t\r\n{\"protocol_version\":1,\"kind\":\"k\",\"payload\":true}\n", 1, "k", "true"},
      // The payload keeps a repeated key's later value; the envelope's own keys are checked.
      {R"({"protocol_version":1,"kind":"k","payload":{"a":1,"a":2}})", 1, "k", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    auto e = read_envelope(c.body);
    ASSERT_TRUE(e.has_value()) << c.body << ": " << e.error().text();
    EXPECT_EQ(e->protocol_version, c.version) << c.body;
    EXPECT_EQ(e->kind, c.kind) << c.body;
    EXPECT_EQ(json::to_compact(e->payload), c.payload) << c.body;
  }
  // What the writer produces reads back as the same envelope.
  Envelope env = Envelope::make("net-stream-data", value(R"({"stream_id":18446744073709551615,"seq":0})"));
  EXPECT_EQ(read_envelope(write_envelope(env)).value(), env);
}

TEST(Envelope, ReadFailuresNameTheirPosition) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"ping"})", "missing field `protocol_version` at line 1 column 15"},
      {R"({"protocol_version":1})", "missing field `kind` at line 1 column 22"},
      {R"({})", "missing field `protocol_version` at line 1 column 2"},
      {R"({"protocol_version":1,"kind":"a","kind":"a"})", "duplicate field `kind` at line 1 column 39"},
      {R"({"protocol_version":1,"kind":"a","payload":null,"payload":null})",
       "duplicate field `payload` at line 1 column 57"},
      {R"({"protocol_version":1,"kind":5})", "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"protocol_version":-1,"kind":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"protocol_version":4294967296,"kind":"a"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"protocol_version":1.0,"kind":"a"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"([])", "invalid length 0, expected struct Envelope with 3 elements at line 1 column 2"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {R"([1,"ping",null,2])", "trailing characters at line 1 column 16"},
      {R"([1,"ping",null,])", "trailing comma at line 1 column 16"},
      {R"(null)", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Envelope at line 1 column 3"},
      {R"({"protocol_version":1,"kind":"a"} {})", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto e = read_envelope(c.body);
    ASSERT_FALSE(e.has_value()) << c.body;
    EXPECT_EQ(e.error().text(), c.error) << c.body;
  }
}

TEST(Envelope, TextMustBeValidUtf8) {
  for (std::string body : {std::string("{\"protocol_version\":1,\"kind\":\"a\xff\"}"),
                           std::string("{\"protocol_version\":1,\"kind\":\"a\",\"k\xc3\":1}"),
                           std::string("{\"protocol_version\":1,\"kind\":\"a\",\"payload\":[\"\xed\xa0\x80\"]}")}) {
    auto e = read_envelope(body);
    ASSERT_FALSE(e.has_value()) << body;
    EXPECT_TRUE(e.error().text().starts_with("invalid unicode code point at line 1 column ")) << e.error().text();
  }
}

TEST(Envelope, PayloadBeyondTheNestingBudgetFails) {
  std::string deep = R"({"protocol_version":1,"kind":"k","payload":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  auto e = read_envelope(deep);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().message.find("recursion limit exceeded"), std::string::npos) << e.error().text();
}

TEST(Hello, ReadsBothKeysAndSpellsItsRole) {
  EXPECT_EQ(read_hello(value(R"({"protocol_version":1,"role":"brain"})")).value(), (Hello{1, Role::Brain}));
  EXPECT_EQ(read_hello(value(R"([0,"broker"])")).value(), (Hello{0, Role::Broker}));
  EXPECT_EQ(read_hello(value(R"({"role":{"brain":null},"protocol_version":7,"x":1})")).value(), (Hello{7, Role::Brain}));
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"role":"brain"})", "missing field `protocol_version`"},
      {R"({"protocol_version":1})", "missing field `role`"},
      {R"({"protocol_version":-1,"role":"brain"})", "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":1,"role":"Brain"})", "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"([1])", "invalid length 1, expected struct Hello with 2 elements"},
      {R"(null)", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) {
    auto h = read_hello(value(c.payload));
    ASSERT_FALSE(h.has_value()) << c.payload;
    EXPECT_EQ(h.error().text(), c.error) << c.payload;
  }
  EXPECT_EQ(role_display(Role::Broker), "Broker");
  EXPECT_EQ(role_display(Role::Brain), "Brain");
}

}  // namespace
}  // namespace qel::wire

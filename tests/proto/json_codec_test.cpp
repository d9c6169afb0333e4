#include "proto/json_codec.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::proto::json::testrec {

enum class Color { Red, Green, Blue };
enum class Mode { Open, Closed };

const EnumDef<Color>& enum_def(Color) {
  static const EnumDef<Color> d{"Color", {{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}}};
  return d;
}
const EnumDef<Mode>& enum_def(Mode) {
  static const EnumDef<Mode> d{"Mode", {{Mode::Open, "open"}, {Mode::Closed, "closed"}}};
  return d;
}

struct Inner {
  std::string name;
  std::uint32_t n = 0;
  bool operator==(const Inner&) const = default;
  static const RecordDef<Inner>& json_def();
};
const RecordDef<Inner>& Inner::json_def() {
  static const RecordDef<Inner> d{"Inner", {field("name", &Inner::name), field("n", &Inner::n, Read::Defaulted)}};
  return d;
}

struct Rec {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Color color = Color::Red;
  std::map<std::string, Mode> modes;
  std::uint32_t count = 0;
  std::optional<Mode> mode;
  std::optional<Inner> inner;
  bool operator==(const Rec&) const = default;
  static const RecordDef<Rec>& json_def();
};
const RecordDef<Rec>& Rec::json_def() {
  static const RecordDef<Rec> d{"Rec",
                                {
                                    field("id", &Rec::id),
                                    field("note", &Rec::note, Read::Optional, Write::SkipNone),
                                    field("tags", &Rec::tags, Read::Defaulted, Write::SkipEmpty),
                                    field("color", &Rec::color, Read::Defaulted),
                                    field("modes", &Rec::modes, Read::Defaulted, Write::SkipEmpty),
                                    field("count", &Rec::count),
                                    field("mode", &Rec::mode, Read::OptionalDefaultNone, Write::SkipNone),
                                    field("inner", &Rec::inner, Read::OptionalDefaultNone, Write::SkipNone),
                                }};
  return d;
}

// Two required fields, nothing else.
struct Pair {
  std::string a;
  std::int32_t b = 0;
  static const RecordDef<Pair>& json_def();
};
const RecordDef<Pair>& Pair::json_def() {
  static const RecordDef<Pair> d{"Pair", {field("a", &Pair::a), field("b", &Pair::b)}};
  return d;
}

struct One {
  std::string a;
  static const RecordDef<One>& json_def();
};
const RecordDef<One>& One::json_def() {
  static const RecordDef<One> d{"One", {field("a", &One::a)}};
  return d;
}

struct Strict {
  std::string a;
  static const RecordDef<Strict>& json_def();
};
const RecordDef<Strict>& Strict::json_def() {
  static const RecordDef<Strict> d{"Strict", {field("a", &Strict::a)}, true};
  return d;
}

struct Empty {
  static const RecordDef<Empty>& json_def();
};
const RecordDef<Empty>& Empty::json_def() {
  static const RecordDef<Empty> d{"Empty", {}, true};
  return d;
}

struct ObjOnly {
  std::string a;
  static const RecordDef<ObjOnly>& json_def();
};
const RecordDef<ObjOnly>& ObjOnly::json_def() {
  static const RecordDef<ObjOnly> d{"ObjOnly", {field("a", &ObjOnly::a)}, false, true};
  return d;
}

struct Wide {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  static const RecordDef<Wide>& json_def();
};
const RecordDef<Wide>& Wide::json_def() {
  static const RecordDef<Wide> d{"Wide",
                                 {field("u8", &Wide::u8, Read::Defaulted), field("i8", &Wide::i8, Read::Defaulted),
                                  field("u32", &Wide::u32, Read::Defaulted), field("i64", &Wide::i64, Read::Defaulted),
                                  field("u64", &Wide::u64, Read::Defaulted)}};
  return d;
}

// An internally tagged union: {"kind":"node","key":..} | {"kind":"endpoint","id":..,"n":..} | {"kind":"any"}
struct NodeSubject {
  std::string key;
  bool operator==(const NodeSubject&) const = default;
  static const RecordDef<NodeSubject>& json_def();
};
const RecordDef<NodeSubject>& NodeSubject::json_def() {
  static const RecordDef<NodeSubject> d{"NodeSubject", {field("key", &NodeSubject::key)}, false, false,
                                        "struct variant Subject::Node"};
  return d;
}
struct EndpointSubject {
  std::string id;
  std::uint32_t n = 0;
  bool operator==(const EndpointSubject&) const = default;
  static const RecordDef<EndpointSubject>& json_def();
};
const RecordDef<EndpointSubject>& EndpointSubject::json_def() {
  static const RecordDef<EndpointSubject> d{"EndpointSubject",
                                            {field("id", &EndpointSubject::id), field("n", &EndpointSubject::n)},
                                            false,
                                            false,
                                            "struct variant Subject::Endpoint"};
  return d;
}
struct AnySubject {
  bool operator==(const AnySubject&) const = default;
};
using Subject = std::variant<NodeSubject, EndpointSubject, AnySubject>;

Result<Subject> read_subject(const Node& n) {
  static const std::vector<TaggedVariant<Subject>> variants = {
      {"node", [](const VariantContent& c) -> Result<Subject> {
         auto r = read_variant_fields(c, NodeSubject::json_def());
         if (!r) return std::unexpected(r.error());
         return Subject{*r};
       }},
      {"endpoint", [](const VariantContent& c) -> Result<Subject> {
         auto r = read_variant_fields(c, EndpointSubject::json_def());
         if (!r) return std::unexpected(r.error());
         return Subject{*r};
       }},
      {"any", [](const VariantContent& c) -> Result<Subject> {
         auto r = read_unit_variant(c);
         if (!r) return std::unexpected(r.error());
         return Subject{AnySubject{}};
       }},
  };
  return read_internally_tagged(n, "kind", "Subject", variants);
}

struct Holder {
  Subject subject;
  std::string after;
  static const RecordDef<Holder>& json_def();
};

// Externally tagged: "done" | {"failed":{"code":i32}}
struct Failed {
  std::int32_t code = 0;
  bool operator==(const Failed&) const = default;
  static const RecordDef<Failed>& json_def();
};
const RecordDef<Failed>& Failed::json_def() {
  static const RecordDef<Failed> d{"Failed", {field("code", &Failed::code)}, false, false,
                                   "struct variant Status::Failed"};
  return d;
}
using Status = std::variant<std::monostate, Failed>;
Result<Status> read_status(const Node& n) {
  static const std::vector<ExternalVariant<Status>> variants = {
      {"done", [] { return Status{}; }, {}},
      {"failed", {}, [](const Node& v) -> Result<Status> {
         auto r = read_record(v, Failed::json_def());
         if (!r) return std::unexpected(r.error());
         return Status{*r};
       }},
  };
  return read_externally_tagged(n, variants);
}

// Untagged: a u32 or a text.
using PidValue = std::variant<std::uint32_t, std::string>;
Result<PidValue> read_pid(const Node& n) {
  static const std::vector<std::function<Result<PidValue>(const Node&)>> variants = {
      [](const Node& v) -> Result<PidValue> {
        auto r = Codec<std::uint32_t>::read(v);
        if (!r) return std::unexpected(r.error());
        return PidValue{*r};
      },
      [](const Node& v) -> Result<PidValue> {
        auto r = Codec<std::string>::read(v);
        if (!r) return std::unexpected(r.error());
        return PidValue{*r};
      },
  };
  return read_untagged(n, "PidValue", variants);
}

}  // namespace qel::proto::json::testrec

namespace qel::proto::json {
template <>
struct Codec<testrec::Subject> {
  static constexpr std::string_view expected = "internally tagged enum Subject";
  static Result<testrec::Subject> read(const Node& n) { return testrec::read_subject(n); }
  static ordered_json write(const testrec::Subject&) { return nullptr; }
};
template <>
struct Codec<testrec::Status> {
  static constexpr std::string_view expected = "enum Status";
  static Result<testrec::Status> read(const Node& n) { return testrec::read_status(n); }
  static ordered_json write(const testrec::Status&) { return nullptr; }
};
template <>
struct Codec<testrec::PidValue> {
  static constexpr std::string_view expected = "PidValue";
  static Result<testrec::PidValue> read(const Node& n) { return testrec::read_pid(n); }
  static ordered_json write(const testrec::PidValue&) { return nullptr; }
};
}  // namespace qel::proto::json

namespace qel::proto::json::testrec {

const RecordDef<Holder>& Holder::json_def() {
  static const RecordDef<Holder> d{"Holder", {field("subject", &Holder::subject), field("after", &Holder::after)}};
  return d;
}

struct StatusHolder {
  Status status;
  std::optional<PidValue> pid;
  static const RecordDef<StatusHolder>& json_def();
};
const RecordDef<StatusHolder>& StatusHolder::json_def() {
  static const RecordDef<StatusHolder> d{
      "StatusHolder", {field("status", &StatusHolder::status), field("pid", &StatusHolder::pid, Read::Optional)}};
  return d;
}

namespace {

template <class T>
std::string fault(std::string_view text) {
  auto r = parse_record<T>(text);
  if (r) return "ok";
  return r.error().text();
}

struct Case {
  std::string text;
  std::string expect;  // "ok" or the full error text
};

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (auto& c : cases) EXPECT_EQ(fault<T>(c.text), c.expect) << "text: " << c.text;
}

TEST(RecordReader, ObjectForm) {
  run_cases<Rec>({
      {R"({"id":"a","count":1})", "ok"},
      {R"({"count":1})", "missing field `id` at line 1 column 11"},
      {"{\n  \"note\": null\n}", "missing field `id` at line 3 column 1"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","id":"a","count":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id" :"a","count":1})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","x":{"y":[1,2,{}]},"count":1})", "ok"},
      {R"({"id":"a","x":"unterminated)", "EOF while parsing a string at line 1 column 27"},
      {R"({"id":"a","x":[1,],"count":1})", "trailing comma at line 1 column 18"},
      {R"({"id":1,"count":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":[1,2],"count":1})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":{"a":,"count":1})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":"a","count":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"id":"a","count":1,"tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 33"},
      {R"({"id":"a","count":1,"note":null})", "ok"},
      {R"({"id":"a","count":1,"note":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"id":"a","count":1} {})", "trailing characters at line 1 column 22"},
      {R"({"id":"a","count":1}})", "trailing characters at line 1 column 21"},
      {R"({"id":"a"} x)", "missing field `count` at line 1 column 10"},
      {R"({"id":"a","count":1,"inner":{"n":1}})", "missing field `name` at line 1 column 35"},
      {R"({"id":"a","count":1,"inner":{"name":"x","n":1.0}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 47"},
      {R"("id")", "invalid type: string \"id\", expected struct Rec at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct Rec at line 1 column 4"},
      {R"(5)", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
  });
}

TEST(RecordReader, RecordFaultBeforeSyntaxFaultWins) {
  run_cases<Rec>({
      // The type fault stands before the cut.
      {R"({"id":1,"count":)", "invalid type: integer `1`, expected a string at line 1 column 7"},
      // The record's end was not reached: the syntax fault wins over the missing field.
      {R"({"count":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"count":1,)", "EOF while parsing a value at line 1 column 11"},
      // A repeated key is found before the colon is looked for.
      {R"({"id":"a","id")", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","id"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","id" x)", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","id":"\q"})", "duplicate field `id` at line 1 column 14"},
      // A value whose syntax fails is read no further.
      {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"id":tru)", "EOF while parsing a value at line 1 column 9"},
      {R"({"id":"a","count":nul)", "EOF while parsing a value at line 1 column 21"},
      {R"({"id":"a","count":1,"note":nul})", "expected ident at line 1 column 31"},
      // A scalar wanted, a container given: the bracket is not read.
      {R"({"id":[1,2,)", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"count":1,"id":)" + std::string(200, '['),
       "invalid type: sequence, expected a string at line 1 column 16"},
      // Wanted type given a cut scalar: the syntax fault.
      {R"({"id":1.)", "EOF while parsing a value at line 1 column 8"},
      // Type fault at the very end of the text.
      {R"({"id":"a","count":"x")", "invalid type: string \"x\", expected u32 at line 1 column 21"},
      {R"([{"id":"a"}])", "invalid type: map, expected a string at line 1 column 1"},
  });
  run_cases<std::vector<Rec>>({
      {R"([{"id":"a"})", "missing field `count` at line 1 column 11"},
      {R"([{"id":"a"},)", "missing field `count` at line 1 column 11"},
      {R"([{"id":"a","count":1},)", "EOF while parsing a value at line 1 column 22"},
  });
}

TEST(RecordReader, ArrayForm) {
  run_cases<Pair>({
      {R"(["x",1])", "ok"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"(["x",1,)", "trailing characters at line 1 column 7"},
      {R"(["x",1 2])", "trailing characters at line 1 column 8"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"(["x",1,})", "trailing characters at line 1 column 8"},
      {R"(["x",1,"\q)", "trailing characters at line 1 column 8"},
      {R"(["x",1)", "EOF while parsing a list at line 1 column 6"},
      {R"(["x",)", "EOF while parsing a value at line 1 column 5"},
      {R"(["x" 1])", "expected `,` or `]` at line 1 column 6"},
      {R"([1,1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["x",2147483648])", "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
  });
  run_cases<One>({
      {R"([])", "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {R"(["a"])", "ok"},
  });
  run_cases<ObjOnly>({
      {R"(["a"])", "invalid type: sequence, expected struct ObjOnly at line 1 column 0"},
      {R"({"a":"x"})", "ok"},
  });
  // Defaulted and optional-default-none fields may be missing at the end.
  auto r = parse_record<Rec>(R"(["id",null,["t"],"blue",{"k":"open"},7])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "id");
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->color, Color::Blue);
  EXPECT_EQ(r->modes.at("k"), Mode::Open);
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->mode);
  EXPECT_FALSE(r->inner);
  // An optional field without the default none must be present in this form.
  EXPECT_EQ(fault<Rec>(R"(["id"])"), "invalid length 1, expected struct Rec with 8 elements at line 1 column 6");
  // The count is the position of the field that could not be filled: the defaulted
  // fields before it count as given.
  EXPECT_EQ(fault<Rec>(R"(["id",null])"), "invalid length 5, expected struct Rec with 8 elements at line 1 column 11");
  EXPECT_EQ(fault<Rec>(R"(["id",null,[],"red",{},1,"open",["n",2]])"), "ok");
}

TEST(RecordReader, UnknownKeys) {
  run_cases<Strict>({
      {R"({"a":"x"})", "ok"},
      {R"({"a":"x","b":1})", "unknown field `b`, expected `a` at line 1 column 12"},
      {R"({"b" :1})", "unknown field `b`, expected `a` at line 1 column 5"},
  });
  run_cases<Empty>({
      {R"({"b":1})", "unknown field `b`, there are no fields at line 1 column 4"},
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"([1])", "trailing characters at line 1 column 2"},
  });
}

TEST(RecordReader, IntegerRanges) {
  run_cases<Wide>({
      {R"({"u32":4294967295})", "ok"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 10"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"i8":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 10"},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8 at line 1 column 9"},
      {R"({"i8":-128})", "ok"},
      {R"({"i64":-9223372036854775808})", "ok"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"u64":18446744073709551615})", "ok"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"u64":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"u64":true})", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
  });
}

TEST(RecordReader, UnitEnums) {
  run_cases<Rec>({
      {R"({"id":"a","count":1,"color":"green"})", "ok"},
      {R"({"id":"a","count":1,"color":{"green":null}})", "ok"},
      {R"({"id":"a","count":1,"color":{"green" : null }})", "ok"},
      {R"({"id":"a","count":1,"color":"Green"})",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 35"},
      {R"({"id":"a","count":1,"color":{"Green":null}})",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 36"},
      {R"({"id":"a","count":1,"color":{"green":1}})", "invalid type: integer `1`, expected unit at line 1 column 38"},
      {R"({"id":"a","count":1,"color":{"green":[1]}})", "invalid type: sequence, expected unit at line 1 column 37"},
      {R"({"id":"a","count":1,"color":{"green":null,"red":null}})", "expected value at line 1 column 41"},
      {R"({"id":"a","count":1,"color":{"green":null x}})", "expected value at line 1 column 42"},
      {R"({"id":"a","count":1,"color":{"green":null)", "EOF while parsing an object at line 1 column 41"},
      {R"({"id":"a","count":1,"color":{}})", "expected value at line 1 column 30"},
      {R"({"id":"a","count":1,"color":{)", "EOF while parsing a value at line 1 column 29"},
      {R"({"id":"a","count":1,"color":{1:null}})", "key must be a string at line 1 column 30"},
      {R"({"id":"a","count":1,"color":{"green" null}})", "expected `:` at line 1 column 38"},
      {R"({"id":"a","count":1,"color":{"Green")",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 36"},
      {R"({"id":"a","count":1,"color":0})", "expected value at line 1 column 29"},
      {R"({"id":"a","count":1,"color":null})", "expected value at line 1 column 29"},
      {R"({"id":"a","count":1,"color":true})", "expected value at line 1 column 29"},
      {R"({"id":"a","count":1,"color":[1]})", "expected value at line 1 column 29"},
      {R"({"id":"a","count":1,"color":tru)", "expected value at line 1 column 29"},
      {R"({"id":"a","count":1,"mode":null})", "ok"},
      {R"({"id":"a","count":1,"mode":"Open"})", "unknown variant `Open`, expected `open` or `closed` at line 1 column 33"},
      {R"({"id":"a","count":1,"mode":" open"})", "unknown variant ` open`, expected `open` or `closed` at line 1 column 34"},
      {R"({"id":"a","count":1,"modes":{"x":"open","x":"closed"}})", "ok"},
      {R"({"id":"a","count":1,"modes":{"x" "open"}})", "expected `:` at line 1 column 34"},
      {R"({"id":"a","count":1,"modes":{"x":)", "EOF while parsing a value at line 1 column 33"},
      {R"({"id":"a","count":1,"modes":{"x":"open",)", "EOF while parsing a value at line 1 column 40"},
      {R"({"id":"a","count":1,"modes":{"x":"shut",)",
       "unknown variant `shut`, expected `open` or `closed` at line 1 column 39"},
  });
  auto r = parse_record<Rec>(R"({"id":"a","count":1,"modes":{"x":"open","x":"closed"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->modes.at("x"), Mode::Closed);
}

TEST(RecordReader, NestingLimitCountsSkippedValues) {
  std::string deep127 = std::string(126, '[') + std::string(126, ']');
  std::string deep128 = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(fault<Rec>(R"({"id":"a","count":1,"x":)" + deep127 + "}"), "ok");
  EXPECT_EQ(fault<Rec>(R"({"id":"a","count":1,"x":)" + deep128 + "}"),
            "recursion limit exceeded at line 1 column 151");
}

TEST(RecordWriter, FieldsInOrderWithSkips) {
  Rec r;
  r.id = "a\tb\xc3\xa9";
  r.count = 3;
  EXPECT_EQ(store_json::to_compact(r), "{\"id\":\"a\\tb\xc3\xa9\",\"color\":\"red\",\"count\":3}");
  r.note = "n";
  r.tags = {"x", "y"};
  r.modes = {{"WEB", Mode::Open}, {"MSG", Mode::Closed}};
  r.mode = Mode::Closed;
  r.inner = Inner{"i", 0};
  EXPECT_EQ(store_json::to_compact(r),
            "{\"id\":\"a\\tb\xc3\xa9\",\"note\":\"n\",\"tags\":[\"x\",\"y\"],\"color\":\"red\",\"modes\":{\"MSG\":"
            "\"closed\",\"WEB\":\"open\"},\"count\":3,\"mode\":\"closed\",\"inner\":{\"name\":\"i\",\"n\":0}}");
  auto back = parse_record<Rec>(store_json::to_pretty(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(RecordWriter, AllFieldsLeftOutIsEmptyObject) {
  struct Sparse {
    std::optional<std::string> a;
    std::vector<int> b;
    bool c = false;
  };
  RecordDef<Sparse> def{"Sparse",
                        {field("a", &Sparse::a, Read::Optional, Write::SkipNone),
                         field("b", &Sparse::b, Read::Defaulted, Write::SkipEmpty),
                         field("c", &Sparse::c, Read::Defaulted, Write::SkipDefault)}};
  Sparse s;
  EXPECT_EQ(to_pretty(write_record(s, def)), "{}");
  EXPECT_EQ(to_compact(write_record(s, def)), "{}");
  s.c = true;
  EXPECT_EQ(to_pretty(write_record(s, def)), "{\n  \"c\": true\n}");
}

TEST(RecordWriter, PrettyListOfTwoNumbers) {
  struct L {
    std::vector<std::uint32_t> list;
  };
  RecordDef<L> def{"L", {field("list", &L::list)}};
  EXPECT_EQ(to_pretty(write_record(L{{1, 2}}, def)), "{\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(InternallyTagged, ObjectAndArrayForms) {
  run_cases<Subject>({
      {R"({"kind":"node","key":"k"})", "ok"},
      {R"({"key":"k","kind":"node"})", "ok"},
      {R"({"key":"k","other":[1],"kind":"node"})", "ok"},
      {R"({"kind":"any","whatever":1})", "ok"},
      {R"({"key":"k"})", "missing field `kind` at line 1 column 11"},
      {R"({"kind":"node","kind":"node","key":"k"})", "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":"nod","key":"k"})", "unknown variant `nod`, expected one of `node`, `endpoint`, `any` at line 1 column 13"},
      {R"({"kind":1,"key":"k"})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"node"})", "missing field `key` at line 1 column 15"},
      {R"({"kind":"node","key":"a","key":"b"})", "duplicate field `key` at line 1 column 35"},
      {R"({"kind":"endpoint","id":"a","n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {R"(["node","k"])", "ok"},
      {R"(["endpoint","a"])",
       "invalid length 1, expected struct variant Subject::Endpoint with 2 elements at line 1 column 16"},
      {R"(["node","k","x"])", "invalid length 2, expected 1 element in sequence at line 1 column 16"},
      {R"(["endpoint","a",1,2])", "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"(["any",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 9"},
      {R"(["any"])", "ok"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"("node")", "invalid type: string \"node\", expected internally tagged enum Subject at line 1 column 6"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum Subject at line 1 column 1"},
      // Buffered content: a syntax fault anywhere in it comes first.
      {R"({"kind":"node","x":[1,})", "expected value at line 1 column 23"},
      {R"({"kind":"node")", "EOF while parsing an object at line 1 column 14"},
  });
  run_cases<Holder>({
      {R"({"subject":{"kind":"node"},"after":"x"})", "missing field `key` at line 1 column 26"},
      {R"({"subject":{"kind":"node","key":"k"},"after":"x"})", "ok"},
  });
}

TEST(ExternallyTagged, StringOrSingleMember) {
  run_cases<StatusHolder>({
      {R"({"status":"done"})", "ok"},
      {R"({"status":{"done":null}})", "ok"},
      {R"({"status":{"failed":{"code":-2147483648}}})", "ok"},
      {R"({"status":{"failed":[3]}})", "ok"},
      {R"({"status":{"failed":{"code":2147483648}}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
      {R"({"status":{"failed":{}}})", "missing field `code` at line 1 column 22"},
      {R"({"status":{"failed":{"code":1,"code":2}}})", "duplicate field `code` at line 1 column 36"},
      {R"({"status":{"failed":[]}})",
       "invalid length 0, expected struct variant Status::Failed with 1 element at line 1 column 22"},
      {R"({"status":"failed"})", "invalid type: unit variant, expected struct variant at line 1 column 18"},
      {R"({"status":"gone"})", "unknown variant `gone`, expected `done` or `failed` at line 1 column 16"},
      {R"({"status":{"done":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"status":{"done":null,"x":1}})", "expected value at line 1 column 22"},
      {R"({"status":0})", "expected value at line 1 column 11"},
  });
}

TEST(Untagged, FirstVariantThatReads) {
  auto r = parse_record<StatusHolder>(R"({"status":"done","pid":7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::uint32_t>(*r->pid), 7u);
  r = parse_record<StatusHolder>(R"({"status":"done","pid":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<std::string>(*r->pid), "x");
  for (std::string bad : {"-1", "4294967296", "1.5", "true", "[]"})
    EXPECT_EQ(fault<StatusHolder>(R"({"status":"done","pid":)" + bad + "}"),
              "data did not match any variant of untagged enum PidValue at line 1 column " +
                  std::to_string(23 + bad.size()))
        << bad;
  EXPECT_EQ(fault<StatusHolder>(R"({"status":"done","pid":null})"), "ok");
}

TEST(FreeValues, RecordsFromParsedValueHaveNoPosition) {
  auto v = parse_value(R"({"id":"a","id":"b","count":1})");
  ASSERT_TRUE(v);
  auto r = from_value<Rec>(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "b");
  auto missing = from_value<Rec>(*parse_value(R"({"id":"a"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `count`");
  auto wrong = from_value<Rec>(*parse_value(R"({"id":"a","count":-1})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid value: integer `-1`, expected u32");
  // Buffered enum forms.
  auto e = from_value<Rec>(*parse_value(R"({"id":"a","count":1,"color":0})"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "invalid type: integer `0`, expected string or map");
  e = from_value<Rec>(*parse_value(R"({"id":"a","count":1,"color":{}})"));
  EXPECT_EQ(e.error().text(), "invalid value: map, expected map with a single key");
  e = from_value<Rec>(*parse_value(R"({"id":"a","count":1,"color":{"blue":null}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->color, Color::Blue);
  auto free = parse_record<Rec>(R"({"id":"a","count":1,"x":{"b":1,"a":[true]}})");
  ASSERT_TRUE(free);
  // The array form with an element too many, from a free value and from union content.
  auto longer = from_value<Pair>(*parse_value(R"(["x",1,2])"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(fault<Holder>(R"({"subject":{"kind":"endpoint","id":"e","n":["x",1,2]},"after":"x"})"),
            "invalid type: sequence, expected u32 at line 1 column 53");
  auto sub = from_value<Subject>(*parse_value(R"(["endpoint","a",1,2])"));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "invalid length 3, expected 2 elements in sequence");
}

TEST(FreeValues, ReadMapKeepsLaterKey) {
  Doc d = parse_doc(R"({"b":"open","a":"closed","b":"closed"})");
  auto m = store_json::read_map<Mode>(*d.root);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("b"), Mode::Closed);
  EXPECT_EQ(m->begin()->first, "a");
  Doc bad = parse_doc(R"([1])");
  EXPECT_EQ(store_json::read_map<Mode>(*bad.root).error().message, "invalid type: sequence, expected a map");
}

TEST(FreeValues, JsonValueField) {
  struct F {
    JsonValue v;
    std::optional<JsonValue> o;
  };
  RecordDef<F> def{"F", {field("v", &F::v), field("o", &F::o, Read::Optional, Write::SkipNone)}};
  Doc d = parse_doc(R"({"v":{"z":1,"a":[1.5,"x"]},"o":null})");
  auto r = read_record(*d.root, def);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_compact(r->v), R"({"z":1,"a":[1.5,"x"]})");
  EXPECT_FALSE(r->o);
  EXPECT_EQ(to_compact(write_record(*r, def)), R"({"v":{"z":1,"a":[1.5,"x"]}})");
  Doc cut = parse_doc(R"({"v":{"z":1,)");
  auto c = read_record(*cut.root, def);
  ASSERT_FALSE(c);
  EXPECT_FALSE(record_fault_first(c.error(), *cut.syntax));
}

}  // namespace
}  // namespace qel::proto::json::testrec

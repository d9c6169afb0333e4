// A small family of records that exercises every reading rule, shared by the fuzzers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json_codec.hpp"

namespace qel::fuzz {

namespace json = qel::proto::json;

// Defines JSON record types that take the field, enum, tagged and untagged reading paths of the
// json library. Root is the outermost record: its field table leads to Leaf through Leaf's own
// table, to Shade through enum_def, and to Tagged and Pid through the Codec specialisations. The
// tables and variant lists are function-local statics, built on first use and then reused.
// Defaulted equality lets a fuzzer compare a record with its reread copy.
enum class Shade { Light, Dark, Mid };
// The parameter only selects the overload by type; its value is ignored. A new enumerator needs a
// row here too, since this table pairs the values with their JSON names.
inline const json::EnumDef<Shade>& enum_def(Shade) {
  static const json::EnumDef<Shade> d{"Shade", {{Shade::Light, "light"}, {Shade::Dark, "dark"}, {Shade::Mid, "mid"}}};
  return d;
}

struct Leaf {
  std::string name;
  std::int32_t code = 0;
  bool operator==(const Leaf&) const = default;
  static const json::RecordDef<Leaf>& json_def() {
    static const json::RecordDef<Leaf> d{"Leaf", {json::field("name", &Leaf::name), json::field("code", &Leaf::code, json::Read::Defaulted)}};
    return d;
  }
};

struct Tagged {
  std::string variant;  // "leaf" | "unit"
  // Stays value-initialised for "unit", yet equality still compares it, so leftover data here
  // would make two unit values differ.
  Leaf leaf;
  bool operator==(const Tagged&) const = default;
};

inline json::Result<Tagged> read_tagged(const json::Node& n) {
  static const std::vector<json::TaggedVariant<Tagged>> variants = {
      {"leaf", [](const json::VariantContent& c) -> json::Result<Tagged> {
         // Takes its fields from Leaf::json_def, the table the write side also passes, so a field
         // added to Leaf is read and written here without a second edit.
         static const json::RecordDef<Leaf> def{"Leaf", Leaf::json_def().fields, false, false, "struct variant Tagged::Leaf"};
         auto r = json::read_variant_fields(c, def);
         if (!r) return std::unexpected(r.error());
         return Tagged{"leaf", *r};
       }},
      {"unit", [](const json::VariantContent& c) -> json::Result<Tagged> {
         auto r = json::read_unit_variant(c);
         if (!r) return std::unexpected(r.error());
         return Tagged{"unit", {}};
       }},
  };
  return json::read_internally_tagged(n, "kind", "Tagged", variants);
}

using Pid = std::variant<std::uint32_t, std::string>;

}  // namespace qel::fuzz

namespace qel::proto::json {
template <>
struct Codec<qel::fuzz::Tagged> {
  static constexpr std::string_view expected = "internally tagged enum Tagged";
  static Result<qel::fuzz::Tagged> read(const Node& n) { return qel::fuzz::read_tagged(n); }
  static ordered_json write(const qel::fuzz::Tagged& t) {
    // A unit value becomes just {"kind":"unit"}, without its leaf; every other variant text takes
    // the leaf path below.
    if (t.variant == "unit") {
      ordered_json o = ordered_json::object();
      o["kind"] = "unit";
      return o;
    }
    return write_internally_tagged("kind", "leaf", t.leaf, qel::fuzz::Leaf::json_def());
  }
};
template <>
struct Codec<qel::fuzz::Pid> {
  static constexpr std::string_view expected = "untagged enum Pid";
  static Result<qel::fuzz::Pid> read(const Node& n) {
    static const std::vector<std::function<Result<qel::fuzz::Pid>(const Node&)>> variants = {
        [](const Node& v) -> Result<qel::fuzz::Pid> {
          auto r = Codec<std::uint32_t>::read(v);
          if (!r) return std::unexpected(r.error());
          return qel::fuzz::Pid{*r};
        },
        [](const Node& v) -> Result<qel::fuzz::Pid> {
          auto r = Codec<std::string>::read(v);
          if (!r) return std::unexpected(r.error());
          return qel::fuzz::Pid{*r};
        },
    };
    return read_untagged(n, "Pid", variants);
  }
  // No tag is written, so only the JSON type tells the alternatives apart on reading: a Pid
  // holding 7 becomes a number, one holding "7" a string.
  static ordered_json write(const qel::fuzz::Pid& p) {
    if (auto* u = std::get_if<std::uint32_t>(&p)) return *u;
    return std::get<std::string>(p);
  }
};
}  // namespace qel::proto::json

namespace qel::fuzz {

struct Root {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::uint16_t> nums;
  Shade shade = Shade::Light;
  std::map<std::string, Shade> shades;
  std::optional<Leaf> leaf;
  std::optional<Tagged> tagged;
  std::optional<Pid> pid;
  std::optional<json::JsonValue> free;
  bool flag = false;
  std::int64_t big = 0;
  bool operator==(const Root&) const = default;
  static const json::RecordDef<Root>& json_def() {
    using json::Read;
    using json::Write;
    // A write rule that skips a member relies on the read rule beside it to restore the same
    // value: an empty nums is left out and must come back empty, or the reread Root would differ
    // from the one written.
    static const json::RecordDef<Root> d{
        "Root",
        {
            json::field("id", &Root::id),
            json::field("note", &Root::note, Read::Optional, Write::SkipNone),
            json::field("nums", &Root::nums, Read::Defaulted, Write::SkipEmpty),
            json::field("shade", &Root::shade, Read::Defaulted),
            json::field("shades", &Root::shades, Read::Defaulted, Write::SkipEmpty),
            json::field("leaf", &Root::leaf, Read::OptionalDefaultNone, Write::SkipNone),
            json::field("tagged", &Root::tagged, Read::OptionalDefaultNone, Write::SkipNone),
            json::field("pid", &Root::pid, Read::OptionalDefaultNone, Write::SkipNone),
            json::field("free", &Root::free, Read::OptionalDefaultNone, Write::SkipNone),
            json::field("flag", &Root::flag, Read::Defaulted, Write::SkipDefault),
            json::field("big", &Root::big, Read::Defaulted),
        }};
    return d;
  }
};

}  // namespace qel::fuzz

// Codec machinery of the local message records. Include only from .cpp files: it
// pulls in the JSON codec framework (and nlohmann/json.hpp).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::proto::json {

// A bytes field travels as its base64 text; the reader takes any string.
template <>
struct Codec<wire::B64> {
  static constexpr std::string_view expected = "a string";
  static Result<wire::B64> read(const Node& n) {
    auto s = Codec<std::string>::read(n);
    if (!s) return std::unexpected(s.error());
    return wire::B64{std::move(*s)};
  }
  static ordered_json write(const wire::B64& v) { return v.text; }
};

}  // namespace qel::proto::json

namespace qel::wire::codec {

namespace json = proto::json;

// The position of the field a key names in the record's declaration (exact,
// case-sensitive); none for a key the record does not declare.
template <class T>
std::optional<std::size_t> field_position(const json::RecordDef<T>& def, std::string_view key) {
  for (std::size_t i = 0; i < def.fields.size(); ++i)
    if (def.fields[i].name == key) return i;
  return std::nullopt;
}

// A list of [text, text] pairs (header fields, [platform triple, SHA-256 hex]). Each
// element is an array of exactly two texts; it is read inside a tagged variant, so
// surplus elements fail "in sequence".
struct TextPairs {
  using Pair = std::pair<std::string, std::string>;
  static constexpr std::string_view expected = "a sequence";
  static json::Result<std::vector<Pair>> read(const json::Node& n) {
    if (n.kind != json::Kind::Array) return std::unexpected(json::invalid_type(n, "a sequence"));
    std::vector<Pair> out;
    for (const auto& el : n.items) {
      if (el.kind != json::Kind::Array) return std::unexpected(json::invalid_type(el, "a tuple of size 2"));
      if (el.items.size() < 2)
        return std::unexpected(json::custom(
            el.end, "invalid length " + std::to_string(el.items.size()) + ", expected a tuple of size 2"));
      auto first = json::Codec<std::string>::read(el.items[0]);
      if (!first) return std::unexpected(first.error());
      auto second = json::Codec<std::string>::read(el.items[1]);
      if (!second) return std::unexpected(second.error());
      if (el.items.size() > 2) return std::unexpected(json::invalid_length_seq(el.end, el.items.size(), 2));
      out.emplace_back(std::move(*first), std::move(*second));
    }
    return out;
  }
  static json::ordered_json write(const std::vector<Pair>& v) {
    json::ordered_json a = json::ordered_json::array();
    for (const auto& [k, x] : v) a.push_back(json::ordered_json::array({k, x}));
    return a;
  }
};

// As json::field, with the value read and written by the codec C (for members whose
// wire form is not their type's usual one).
template <class C, class T, class M>
json::Field<T> field_as(std::string_view name, M T::*member, json::Read r = json::Read::Required,
                        json::Write w = json::Write::Always) {
  return json::detail::make_field<T, M, C>(name, member, r, w, nullptr);
}
template <class C, class T, class M>
json::Field<T> field_as(std::string_view name, M T::*member, json::Read r, json::Write w, M def) {
  return json::detail::make_field<T, M, C>(name, member, r, w, std::make_shared<const M>(std::move(def)));
}

// Optional wrapper around a custom codec: null reads as none.
template <class C>
struct OptionalOf {
  using Inner = decltype(C::read(std::declval<const json::Node&>()))::value_type;
  static json::Result<std::optional<Inner>> read(const json::Node& n) {
    if (n.kind == json::Kind::Null) return std::optional<Inner>{};
    auto r = C::read(n);
    if (!r) return std::unexpected(r.error());
    return std::optional<Inner>(std::move(*r));
  }
  static json::ordered_json write(const std::optional<Inner>& v) {
    return v ? C::write(*v) : json::ordered_json(nullptr);
  }
};

// A unit enumeration whose unknown names read as a catch-all member instead of
// failing (newer daemons may report members this build does not know). `spellings`
// lists every member in declaration order, the catch-all included.
template <class E, const std::vector<std::pair<E, std::string_view>>& Spellings, E CatchAll>
struct LenientEnum {
  static json::Result<E> from_name(std::string_view s) {
    for (auto& [v, sp] : Spellings)
      if (sp == s) return v;
    return CatchAll;
  }
  // The forms of any unit enumeration; only an unknown name is taken differently.
  static json::Result<E> read(const json::Node& n) {
    std::vector<std::string_view> names;
    for (auto& [v, sp] : Spellings) names.push_back(sp);
    auto pick = json::detail::pick_variant(n, names);
    if (!pick) {
      if (!pick.error().unknown_name) return std::unexpected(pick.error());
      if (n.kind == json::Kind::String) return CatchAll;
      const json::Node& v = *n.members[0].value;
      auto u = json::detail::read_unit_content(v);
      if (!u) return std::unexpected(u.error());
      auto fin = json::detail::finish_single_member(n);
      if (!fin) return std::unexpected(fin.error());
      return CatchAll;
    }
    if (pick->value) {
      auto u = json::detail::read_unit_content(*pick->value);
      if (!u) return std::unexpected(u.error());
      auto fin = json::detail::finish_single_member(n);
      if (!fin) return std::unexpected(fin.error());
    }
    return Spellings[pick->index].first;
  }
  static json::ordered_json write(E e) {
    for (auto& [v, sp] : Spellings)
      if (v == e) return std::string(sp);
    return std::string();
  }
};

}  // namespace qel::wire::codec

namespace qel::wire {

template <class T>
qel::Result<T, proto::json::Error> read_msg(const proto::json::JsonValue& v) {
  return proto::json::from_value<T>(v);
}

template <class T>
qel::Result<T, proto::json::Error> parse_msg(std::string_view text) {
  return proto::json::parse_record<T>(text);
}

template <class T>
proto::json::JsonValue write_msg(const T& rec) {
  return proto::json::JsonValue(proto::json::Codec<T>::write(rec));
}

}  // namespace qel::wire

// Emits the read and write entry points of one record type; used once per record in
// the .cpp file of its family.
#define QEL_WIRE_CODEC(T)                                                                       \
  template qel::Result<T, ::qel::proto::json::Error> qel::wire::read_msg<T>(               \
      const ::qel::proto::json::JsonValue&);                                                    \
  template qel::Result<T, ::qel::proto::json::Error> qel::wire::parse_msg<T>(std::string_view); \
  template ::qel::proto::json::JsonValue qel::wire::write_msg<T>(const T&)

// Unions tagged by a key whose variant fields stand beside the tag (attach, web and
// apply-state records), over the framework's internally tagged reader. Include only
// from .cpp files.
//
// Each variant is a record type with `static constexpr std::string_view tag` and
// `static const RecordDef<V>& record_def()`. Faults met while the value is walked and
// its tag found keep their position; the variant's own fields are read afterwards
// from the held-back content, so their faults carry none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"

namespace qel::wire::tagged {

namespace json = proto::json;

template <class Variant, std::size_t I>
json::TaggedVariant<Variant> variant_entry(bool* field_fault) {
  using V = std::variant_alternative_t<I, Variant>;
  return json::TaggedVariant<Variant>{
      V::tag, [field_fault](const json::VariantContent& c) -> json::Result<Variant> {
        auto r = json::read_variant_fields(c, V::record_def());
        if (!r) {
          *field_fault = true;
          return std::unexpected(std::move(r.error()));
        }
        return Variant(std::in_place_index<I>, std::move(*r));
      }};
}

template <class Variant, std::size_t... I>
std::vector<json::TaggedVariant<Variant>> variant_table(bool* field_fault,
                                                        std::index_sequence<I...>) {
  return {variant_entry<Variant, I>(field_fault)...};
}

// Reads the union from a node; `field_fault` tells whether a fault came from the
// variant's fields (it then carries no position).
template <class Variant>
json::Result<Variant> read(const json::Node& n, std::string_view tag_key,
                           std::string_view union_name, bool* field_fault = nullptr) {
  bool fault = false;
  const auto table =
      variant_table<Variant>(&fault, std::make_index_sequence<std::variant_size_v<Variant>>{});
  auto r = json::read_internally_tagged<Variant>(n, tag_key, union_name, table);
  if (!r && fault) r.error().offset.reset();
  if (field_fault) *field_fault = fault;
  return r;
}

// Reads the union from a whole text (one line or one file). A fault in the variant's
// fields wins over anything but white space after the value, and gives way to a
// syntax fault inside it; other faults follow the usual text order.
template <class Variant>
qel::Result<Variant, json::Error> parse(std::string_view text, std::string_view tag_key,
                                          std::string_view union_name) {
  json::Doc d = json::parse_doc(text);
  if (d.root) {
    bool field_fault = false;
    auto r = read<Variant>(*d.root, tag_key, union_name, &field_fault);
    if (r) {
      if (!d.syntax) return std::move(*r);
    } else if (field_fault) {
      const bool only_trailing =
          d.syntax && d.root->complete && d.syntax->offset && *d.syntax->offset >= d.root->end;
      if (!d.syntax || only_trailing) return std::unexpected(d.locate(r.error()));
    } else if (!d.syntax || json::record_fault_first(r.error(), *d.syntax)) {
      return std::unexpected(d.locate(r.error()));
    }
  }
  return std::unexpected(d.locate(*d.syntax));
}

// {"<tag_key>": tag, fields...}
template <class Variant>
json::ordered_json write(const Variant& v, std::string_view tag_key) {
  return std::visit(
      [&](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        return json::write_internally_tagged(tag_key, V::tag, x, V::record_def());
      },
      v);
}

}  // namespace qel::wire::tagged

// Template bodies of json_codec.hpp; included at its end only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace qel::proto::json {

namespace detail {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// "struct {name}", or the def's own expected text.
std::string record_expected(std::string_view name, std::string_view expected);
// The fault that the end of an array read as a record of `fields` elements gives, if any:
// an element beyond the last field, or what stands after the last one in a cut text.
std::optional<OffsetError> array_tail_fault(const Node& n, std::size_t fields);
OffsetError flagged(OffsetError e);

// The variant named by a unit-or-externally-tagged value: a string (value none) or an
// object of one member (value: that member's value).
struct VariantPick {
  // Position in the `names` list given to pick_variant. read_externally_tagged uses it to
  // subscript its variants, so both lists must keep the same order.
  std::size_t index = 0;
  // Null for the string form. Otherwise it points at a node rather than holding a copy.
  const Node* value = nullptr;
};
Result<VariantPick> pick_variant(const Node& n, const std::vector<std::string_view>& names);
// The content of a variant without fields given in the object form: null.
Result<void> read_unit_content(const Node& v);
// After the one member of the object form: its closing brace.
Result<void> finish_single_member(const Node& n);
OffsetError unit_variant_given(const Node& n);

}  // namespace detail

template <class T>
Result<T> read_record(const Node& n, const RecordDef<T>& def) {
  // The shared reader fills the record through an untyped address, so T has to be
  // default-constructible and the address must be that of a real T. The view keeps a pointer to
  // `def`, which therefore has to outlive the call. On a fault the partly filled record is dropped
  // and only the error leaves.
  T rec{};
  auto r = detail::read_record_into(n, detail::view(def), &rec);
  if (!r) return std::unexpected(std::move(r.error()));
  return rec;
}

template <class T>
Result<T> read_fields(std::span<const Member* const> members, std::size_t end,
                      const RecordDef<T>& def) {
  T rec{};
  auto r = detail::read_fields_into(members, end, detail::view(def), &rec);
  if (!r) return std::unexpected(std::move(r.error()));
  return rec;
}

template <class T>
Result<T> read_elements(std::span<const Node> items, std::size_t end, const RecordDef<T>& def) {
  T rec{};
  auto r = detail::read_elements_into(items, end, detail::view(def), &rec);
  if (!r) return std::unexpected(std::move(r.error()));
  return rec;
}

template <class T>
void write_fields_into(ordered_json& obj, const T& v, const RecordDef<T>& def) {
  // The qualified name selects the untyped overload in detail. What `obj` already holds stays in
  // front, which is how write_internally_tagged gets its tag ahead of the fields.
  detail::write_fields_into(obj, &v, detail::view(def));
}

template <class T>
ordered_json write_record(const T& v, const RecordDef<T>& def) {
  ordered_json o = ordered_json::object();
  write_fields_into(o, v, def);
  return o;
}

template <class T>
qel::Result<T, Error> from_value(const JsonValue& v) {
  Node n = to_node(v);
  // Has to be alive while the codec runs, because nested readers learn from it that they are
  // reading a free value and choose their error texts by that.
  BufferedScope buffered(Buffered::Value);
  auto r = Codec<T>::read(n);
  if (!r) return std::unexpected(Error{r.error().message, false, 0, 0});
  return std::move(*r);
}

// ---- unions ----

template <class U>
Result<U> read_internally_tagged(const Node& n, std::string_view tag_name,
                                 std::string_view union_name,
                                 const std::vector<TaggedVariant<U>>& variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (auto& v : variants) names.push_back(v.tag);
  // The result is an index into `names`, built in the order of `variants`, so it also selects the
  // variant. The kind is tested before completeness: a tag of another kind is a type fault even
  // when its node was cut.
  auto read_tag = [&](const Node& t) -> Result<std::size_t> {
    if (t.kind != Kind::String) return std::unexpected(invalid_type(t, "variant identifier"));
    if (!t.complete) return std::unexpected(cut(t));
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == t.text) return k;
    return std::unexpected(unknown_variant(t.end, t.text, names));
  };
  VariantContent content;
  std::size_t index = 0;
  if (n.kind == Kind::Object) {
    if (n.too_deep) return std::unexpected(cut(n));
    std::optional<std::size_t> found;
    // The walk goes on after the tag is found, since a second tag must be refused and later
    // members still belong to the content. With tag name "t", {"a":1,"t":"x","b":2} leaves a and b
    // in `content.members`, in text order, and `found` holds the index of "x".
    for (auto& m : n.members) {
      if (m.key == tag_name) {
        if (found) return std::unexpected(duplicate_field(key_fault_offset(n, m), tag_name));
        // Tested ahead of read_tag, which would report a placeholder that is not of string kind as
        // a wrong type instead of as the cut.
        if (is_placeholder(*m.value)) return std::unexpected(cut(*m.value));
        auto t = read_tag(*m.value);
        if (!t) return std::unexpected(t.error());
        found = *t;
      } else {
        if (!m.value->complete) return std::unexpected(cut(*m.value));
        // Points into `n.members`, so the content is usable only while the node lives. Repeated
        // keys other than the tag are not looked for here.
        content.members.push_back(&m);
      }
    }
    // Comes before the missing-tag test: in a cut object the tag may have stood in the part that
    // was not read.
    if (!n.complete) return std::unexpected(cut(n));
    if (!found) return std::unexpected(detail::flagged(missing_field(n.end, tag_name)));
    index = *found;
  } else if (n.kind == Kind::Array) {
    if (n.too_deep) return std::unexpected(cut(n));
    if (n.items.empty()) {
      if (!n.complete) return std::unexpected(cut(n));
      return std::unexpected(detail::flagged(missing_field(n.end, tag_name)));
    }
    auto t = read_tag(n.items[0]);
    if (!t) return std::unexpected(t.error());
    // Stands after the tag was read, so an unknown tag in a cut array is reported as such and not
    // as the cut.
    if (!n.complete) return std::unexpected(cut(n));
    index = *t;
    content.array_form = true;
    // The tag is left out: for ["x",1,2] the variant sees 1 and 2. The span borrows the node's
    // items, and the empty array was turned away above, so there is an element to skip.
    content.items = std::span<const Node>(n.items).subspan(1);
  } else {
    return std::unexpected(invalid_type(n, std::string("internally tagged enum ") + std::string(union_name)));
  }
  content.end = n.end;
  // Opened only now, so the tag itself is read outside this scope and its faults keep their own
  // positions. Faults from the variant's content are moved to the end of the union below.
  BufferedScope buffered;
  auto r = variants[index].read(content);
  if (!r) return std::unexpected(at_offset(r.error(), n.end));
  return r;
}

template <class V>
Result<V> read_variant_fields(const VariantContent& c, const RecordDef<V>& def) {
  if (c.array_form) return read_elements(c.items, c.end, def);
  return read_fields(std::span<const Member* const>(c.members), c.end, def);
}

template <class V>
ordered_json write_internally_tagged(std::string_view tag_name, std::string_view tag,
                                     const V& v, const RecordDef<V>& def) {
  ordered_json o = ordered_json::object();
  // ordered_json keeps insertion order, so setting the tag before the fields are appended is what
  // puts it first in the output.
  o[std::string(tag_name)] = std::string(tag);
  write_fields_into(o, v, def);
  return o;
}

template <class U>
Result<U> read_externally_tagged(const Node& n, const std::vector<ExternalVariant<U>>& variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (auto& v : variants) names.push_back(v.name);
  auto pick = detail::pick_variant(n, names);
  if (!pick) return std::unexpected(pick.error());
  auto& var = variants[pick->index];
  // String form, such as "A": there is no content to read, so only a variant with `unit` set can
  // be built from it.
  if (!pick->value) {
    if (var.unit) return var.unit();
    return std::unexpected(detail::unit_variant_given(n));
  }
  std::optional<U> out;
  // `unit` decides the path and `content` is called only when `unit` is empty, so each variant
  // needs one of the two; calling an empty std::function throws. {"A":null} checks the null and
  // then calls `unit`, while {"B":{"id":1}} hands the inner object to `content`.
  if (var.unit) {
    auto u = detail::read_unit_content(*pick->value);
    if (!u) return std::unexpected(u.error());
    out = var.unit();
  } else {
    auto r = var.content(*pick->value);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
  }
  // Checked last, so a fault inside the content is reported ahead of one at the closing brace.
  auto fin = detail::finish_single_member(n);
  if (!fin) return std::unexpected(fin.error());
  return std::move(*out);
}

template <class U>
Result<U> read_untagged(const Node& n, std::string_view union_name,
                        const std::vector<std::function<Result<U>(const Node&)>>& variants) {
  // A cut node is refused before any variant is tried; otherwise the failed attempts would end in
  // a no-match error that hides the cut.
  if (!n.complete) return std::unexpected(cut(n));
  {
    BufferedScope buffered;
    // Order matters: a variant that accepts much hides those after it, so narrower ones belong
    // first. The error of a failed attempt is dropped, and when none reads, including with an
    // empty list, the caller gets just the no-match error at the end of the node.
    for (auto& v : variants) {
      auto r = v(n);
      if (r) return r;
    }
  }
  return std::unexpected(detail::flagged(no_untagged_match(n.end, union_name)));
}

}  // namespace qel::proto::json

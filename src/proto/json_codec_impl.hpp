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
  std::size_t index = 0;
  const Node* value = nullptr;
};
Result<VariantPick> pick_variant(const Node& n, const std::vector<std::string_view>& names);
// The content of a variant without fields given in the object form: null.
Result<void> read_unit_content(const Node& v);
// After the one member of the object form: its closing brace.
Result<void> finish_single_member(const Node& n);
OffsetError unit_variant_given(const Node& n);

template <class T>
std::size_t find_field(const RecordDef<T>& def, std::string_view key) {
  for (std::size_t k = 0; k < def.fields.size(); ++k)
    if (def.fields[k].name == key) return k;
  return npos;
}

// The fields not met, in declaration order: the first required one fails.
template <class T>
Result<T> settle(T rec, const std::vector<char>& seen, std::size_t end, const RecordDef<T>& def) {
  for (std::size_t k = 0; k < def.fields.size(); ++k) {
    if (seen[k]) continue;
    auto& f = def.fields[k];
    if (f.read_rule == Read::Required) return std::unexpected(flagged(missing_field(end, f.name)));
    if (f.set_default) f.set_default(rec);
  }
  return rec;
}

inline bool defaults_in_array(Read r) { return r == Read::Defaulted || r == Read::OptionalDefaultNone; }

template <class T>
Result<T> read_object_form(const Node& n, const RecordDef<T>& def) {
  if (n.too_deep) return std::unexpected(cut(n));
  T rec{};
  std::vector<char> seen(def.fields.size(), 0);
  for (auto& m : n.members) {
    std::size_t k = find_field(def, m.key);
    if (k != npos) {
      if (seen[k]) return std::unexpected(duplicate_field(key_fault_offset(n, m), m.key));
      seen[k] = 1;
      if (is_placeholder(*m.value)) return std::unexpected(cut(*m.value));
      auto r = def.fields[k].read(*m.value, rec);
      if (!r) return std::unexpected(r.error());
      if (!m.value->complete) return std::unexpected(cut(*m.value));
    } else {
      if (def.deny_unknown)
        return std::unexpected(unknown_field(key_fault_offset(n, m), m.key, def.names()));
      if (!m.value->complete) return std::unexpected(cut(*m.value));
    }
  }
  if (!n.complete) return std::unexpected(cut(n));
  return settle(std::move(rec), seen, n.end, def);
}

template <class T>
Result<T> read_array_form(const Node& n, const RecordDef<T>& def) {
  if (n.too_deep) return std::unexpected(cut(n));
  T rec{};
  const std::size_t nf = def.fields.size();
  const std::size_t given = n.items.size();
  for (std::size_t k = 0; k < nf; ++k) {
    auto& f = def.fields[k];
    if (k < given) {
      auto r = f.read(n.items[k], rec);
      if (!r) return std::unexpected(r.error());
      if (!n.items[k].complete) return std::unexpected(cut(n.items[k]));
      continue;
    }
    if (!n.complete) return std::unexpected(cut(n));
    if (defaults_in_array(f.read_rule)) {
      if (f.set_default) f.set_default(rec);
      continue;
    }
    // Counted like the field position that could not be filled, so defaulted
    // fields before it count as given.
    return std::unexpected(flagged(invalid_length_struct(
        n.end, k, record_expected(def.name, def.expected), nf)));
  }
  if (auto fault = array_tail_fault(n, nf)) return std::unexpected(*fault);
  return rec;
}

}  // namespace detail

template <class T>
Result<T> read_record(const Node& n, const RecordDef<T>& def) {
  if (n.kind == Kind::Object) return detail::read_object_form(n, def);
  if (n.kind == Kind::Array && !def.object_only) return detail::read_array_form(n, def);
  return std::unexpected(invalid_type(n, detail::record_expected(def.name, def.expected)));
}

template <class T>
Result<T> read_fields(std::span<const Member* const> members, std::size_t end,
                      const RecordDef<T>& def) {
  BufferedScope buffered;
  T rec{};
  std::vector<char> seen(def.fields.size(), 0);
  for (const Member* m : members) {
    std::size_t k = detail::find_field(def, m->key);
    if (k != detail::npos) {
      if (seen[k]) return std::unexpected(duplicate_field(end, m->key));
      seen[k] = 1;
      auto r = def.fields[k].read(*m->value, rec);
      if (!r) return std::unexpected(at_offset(r.error(), end));
    } else if (def.deny_unknown) {
      return std::unexpected(unknown_field(end, m->key, def.names()));
    }
  }
  return detail::settle(std::move(rec), seen, end, def);
}

template <class T>
Result<T> read_elements(std::span<const Node> items, std::size_t end, const RecordDef<T>& def) {
  BufferedScope buffered;
  T rec{};
  const std::size_t nf = def.fields.size();
  for (std::size_t k = 0; k < nf; ++k) {
    auto& f = def.fields[k];
    if (k < items.size()) {
      auto r = f.read(items[k], rec);
      if (!r) return std::unexpected(at_offset(r.error(), end));
      continue;
    }
    if (detail::defaults_in_array(f.read_rule)) {
      if (f.set_default) f.set_default(rec);
      continue;
    }
    return std::unexpected(detail::flagged(invalid_length_struct(
        end, k, detail::record_expected(def.name, def.expected), nf)));
  }
  if (items.size() > nf) return std::unexpected(detail::flagged(invalid_length_seq(end, items.size(), nf)));
  return rec;
}

template <class T>
void write_fields_into(ordered_json& obj, const T& v, const RecordDef<T>& def) {
  for (auto& f : def.fields) {
    if (f.skip && f.skip(v)) continue;
    obj[std::string(f.name)] = f.write(v);
  }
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
    for (auto& m : n.members) {
      if (m.key == tag_name) {
        if (found) return std::unexpected(duplicate_field(key_fault_offset(n, m), tag_name));
        if (is_placeholder(*m.value)) return std::unexpected(cut(*m.value));
        auto t = read_tag(*m.value);
        if (!t) return std::unexpected(t.error());
        found = *t;
      } else {
        if (!m.value->complete) return std::unexpected(cut(*m.value));
        content.members.push_back(&m);
      }
    }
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
    if (!n.complete) return std::unexpected(cut(n));
    index = *t;
    content.array_form = true;
    content.items = std::span<const Node>(n.items).subspan(1);
  } else {
    return std::unexpected(invalid_type(n, std::string("internally tagged enum ") + std::string(union_name)));
  }
  content.end = n.end;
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
  if (!pick->value) {
    if (var.unit) return var.unit();
    return std::unexpected(detail::unit_variant_given(n));
  }
  std::optional<U> out;
  if (var.unit) {
    auto u = detail::read_unit_content(*pick->value);
    if (!u) return std::unexpected(u.error());
    out = var.unit();
  } else {
    auto r = var.content(*pick->value);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
  }
  auto fin = detail::finish_single_member(n);
  if (!fin) return std::unexpected(fin.error());
  return std::move(*out);
}

template <class U>
Result<U> read_untagged(const Node& n, std::string_view union_name,
                        const std::vector<std::function<Result<U>(const Node&)>>& variants) {
  if (!n.complete) return std::unexpected(cut(n));
  {
    BufferedScope buffered;
    for (auto& v : variants) {
      auto r = v(n);
      if (r) return r;
    }
  }
  return std::unexpected(detail::flagged(no_untagged_match(n.end, union_name)));
}

}  // namespace qel::proto::json

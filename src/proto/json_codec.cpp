#include "proto/json_codec.hpp"

namespace qel::proto::json {

namespace {

// 0: reading straight from a text; else 1 + the Buffered kind in force.
thread_local int g_buffered = 0;

std::size_t ws_from(std::string_view s, std::size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\n' || s[p] == '\t' || s[p] == '\r')) ++p;
  return p;
}

std::string ticked(std::string_view s) {
  std::string out = "`";
  out.append(s);
  out.push_back('`');
  return out;
}

std::string elements(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

OffsetError make(std::string msg, std::optional<std::size_t> offset, bool before_cut) {
  OffsetError e;
  e.message = std::move(msg);
  e.offset = offset;
  e.before_cut = before_cut;
  return e;
}

}  // namespace

// ---- error constructors ----

OffsetError cut(const Node& n) { return make("EOF while parsing a value", n.end, false); }

OffsetError invalid_type(const Node& n, std::string_view expected) {
  if (unreadable(n)) return cut(n);
  bool container = n.kind == Kind::Array || n.kind == Kind::Object;
  return make("invalid type: " + describe(n) + ", expected " + std::string(expected),
              container ? n.begin : n.end, true);
}

OffsetError invalid_value_integer(const Node& n, std::string_view type) {
  std::string num = n.number_kind == NumberKind::NegInt ? std::to_string(n.i) : std::to_string(n.u);
  return make("invalid value: integer `" + num + "`, expected " + std::string(type), n.end, true);
}

OffsetError missing_field(std::size_t offset, std::string_view field) {
  return make("missing field " + ticked(field), offset, false);
}

OffsetError duplicate_field(std::size_t offset, std::string_view field) {
  return make("duplicate field " + ticked(field), offset, true);
}

OffsetError unknown_field(std::size_t offset, std::string_view key,
                          const std::vector<std::string_view>& fields) {
  if (fields.empty()) return make("unknown field " + ticked(key) + ", there are no fields", offset, true);
  return make("unknown field " + ticked(key) + ", expected " + name_list(fields), offset, true);
}

OffsetError unknown_variant(std::size_t offset, std::string_view name,
                            const std::vector<std::string_view>& variants) {
  const std::string rest = variants.empty() ? ", there are no variants" : ", expected " + name_list(variants);
  auto e = make("unknown variant " + ticked(name) + rest, offset, true);
  e.unknown_name = true;
  return e;
}

OffsetError invalid_length_struct(std::size_t offset, std::size_t present,
                                  std::string_view expected_struct, std::size_t count) {
  return make("invalid length " + std::to_string(present) + ", expected " +
                  std::string(expected_struct) + " with " + elements(count),
              offset, false);
}

OffsetError invalid_length_seq(std::size_t offset, std::size_t total, std::size_t count) {
  return make("invalid length " + std::to_string(total) + ", expected " + elements(count) +
                  " in sequence",
              offset, false);
}

OffsetError no_untagged_match(std::size_t offset, std::string_view union_name) {
  return make("data did not match any variant of untagged enum " + std::string(union_name), offset,
              false);
}

OffsetError custom(std::optional<std::size_t> offset, std::string message) {
  return make(std::move(message), offset, false);
}

// ---- positions ----

std::size_t key_fault_offset(const Node& object, const Member& m) {
  std::string_view s = object.src;
  if (s.empty()) return m.key_end;
  std::size_t p = ws_from(s, m.key_end);
  if (p < s.size() && s[p] == '}') ++p;
  return p;
}

std::size_t after_element(const Node& container, const Node& element) {
  std::string_view s = container.src;
  if (s.empty()) return element.end;
  std::size_t p = ws_from(s, element.end);
  char closer = container.kind == Kind::Array ? ']' : '}';
  if (p < s.size() && s[p] == closer) ++p;
  return p;
}

BufferedScope::BufferedScope(Buffered kind) : prev_(g_buffered) {
  g_buffered = 1 + static_cast<int>(kind);
}
BufferedScope::~BufferedScope() { g_buffered = prev_; }
bool reading_buffered() { return g_buffered > 0; }
Buffered buffered_kind() { return g_buffered == 2 ? Buffered::Value : Buffered::Content; }

OffsetError at_offset(OffsetError e, std::optional<std::size_t> offset) {
  if (e.offset) {
    e.offset = offset;
    e.before_cut = true;
  }
  return e;
}

Error locate(std::string_view text, const OffsetError& e) {
  Doc d;
  d.text = text;
  return d.locate(e);
}

// ---- scalars ----

Result<std::string> Codec<std::string>::read(const Node& n) {
  if (n.kind != Kind::String || !n.complete) return std::unexpected(invalid_type(n, expected));
  return n.text;
}

Result<bool> Codec<bool>::read(const Node& n) {
  if (n.kind != Kind::Bool || !n.complete) return std::unexpected(invalid_type(n, expected));
  return n.boolean;
}

Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view type) {
  if (n.kind != Kind::Number || !n.complete) return std::unexpected(invalid_type(n, type));
  switch (n.number_kind) {
    case NumberKind::PosInt:
      if (n.u > max) return std::unexpected(invalid_value_integer(n, type));
      return n.u;
    case NumberKind::NegInt:
      return std::unexpected(invalid_value_integer(n, type));
    case NumberKind::Float:
      break;
  }
  return std::unexpected(invalid_type(n, type));
}

Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max,
                                 std::string_view type) {
  if (n.kind != Kind::Number || !n.complete) return std::unexpected(invalid_type(n, type));
  switch (n.number_kind) {
    case NumberKind::PosInt:
      if (n.u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value_integer(n, type));
      return static_cast<std::int64_t>(n.u);
    case NumberKind::NegInt:
      if (n.i < min) return std::unexpected(invalid_value_integer(n, type));
      return n.i;
    case NumberKind::Float:
      break;
  }
  return std::unexpected(invalid_type(n, type));
}

// ---- unit enums and variant names ----

namespace detail {

std::string record_expected(std::string_view name, std::string_view expected) {
  if (!expected.empty()) return std::string(expected);
  return "struct " + std::string(name);
}

OffsetError flagged(OffsetError e) {
  e.before_cut = true;
  return e;
}

std::optional<OffsetError> array_tail_fault(const Node& n, std::size_t fields) {
  const std::size_t given = n.items.size();
  if (given > fields) {
    if (reading_buffered()) {
      if (buffered_kind() == Buffered::Value)
        return make("invalid length " + std::to_string(given) + ", expected fewer elements in array",
                    n.end, true);
      return flagged(invalid_length_seq(n.end, given, fields));
    }
    return make("trailing characters", n.items[fields].begin + 1, true);
  }
  if (n.complete) return std::nullopt;
  // Cut right after the last field's element: the bytes there decide, as the end of the
  // record's array would be checked.
  std::string_view s = n.src;
  if (s.empty()) return cut(n);
  std::size_t start = fields == 0 ? n.begin + 1 : n.items[fields - 1].end;
  std::size_t p = ws_from(s, start);
  if (p >= s.size()) return cut(n);
  if (s[p] == ',') {
    std::size_t q = ws_from(s, p + 1);
    if (q < s.size() && s[q] == ']') return cut(n);
    return make("trailing characters", std::min(q + 1, s.size()), true);
  }
  return make("trailing characters", p + 1, true);
}

namespace {

Result<std::size_t> find_name(std::string_view name, std::size_t offset,
                              const std::vector<std::string_view>& names) {
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return k;
  return std::unexpected(unknown_variant(offset, name, names));
}

}  // namespace

Result<VariantPick> pick_variant(const Node& n, const std::vector<std::string_view>& names) {
  if (reading_buffered()) {
    if (n.kind == Kind::String) {
      auto k = find_name(n.text, n.end, names);
      if (!k) return std::unexpected(k.error());
      return VariantPick{*k, nullptr};
    }
    if (n.kind == Kind::Object) {
      if (n.members.size() != 1)
        return std::unexpected(flagged(make("invalid value: map, expected map with a single key", n.end, true)));
      auto k = find_name(n.members[0].key, n.end, names);
      if (!k) return std::unexpected(k.error());
      return VariantPick{*k, n.members[0].value.get()};
    }
    return std::unexpected(invalid_type(n, "string or map"));
  }
  if (is_placeholder(n)) return std::unexpected(cut(n));
  if (n.kind == Kind::String) {
    if (!n.complete) return std::unexpected(cut(n));
    auto k = find_name(n.text, n.end, names);
    if (!k) return std::unexpected(k.error());
    return VariantPick{*k, nullptr};
  }
  if (n.kind == Kind::Object) {
    if (n.too_deep) return std::unexpected(cut(n));
    if (n.members.empty()) {
      if (n.complete) return std::unexpected(make("expected value", n.end, true));
      std::size_t p = ws_from(n.src, n.begin + 1);
      if (!n.src.empty() && p >= n.src.size())
        return std::unexpected(make("EOF while parsing a value", p, true));
      return std::unexpected(cut(n));
    }
    const Member& m0 = n.members[0];
    auto k = find_name(m0.key, m0.key_end, names);
    if (!k) return std::unexpected(k.error());
    if (is_placeholder(*m0.value)) return std::unexpected(cut(*m0.value));
    return VariantPick{*k, m0.value.get()};
  }
  // A number, true, false, null or an array: only its first byte was looked at.
  return std::unexpected(make("expected value", n.begin + 1, true));
}

Result<void> read_unit_content(const Node& v) {
  if (v.kind == Kind::Null) {
    if (!v.complete) return std::unexpected(cut(v));
    return {};
  }
  return std::unexpected(invalid_type(v, "unit"));
}

Result<void> finish_single_member(const Node& n) {
  if (reading_buffered() || n.kind != Kind::Object) return {};
  const Member& m0 = n.members[0];
  if (!m0.value->complete) return std::unexpected(cut(*m0.value));
  std::string_view s = n.src;
  std::size_t p = ws_from(s, m0.value->end);
  if (n.members.size() >= 2) return std::unexpected(make("expected value", p, true));
  if (n.complete) return {};
  if (s.empty() || p >= s.size()) return std::unexpected(cut(n));
  return std::unexpected(make("expected value", p, true));
}

OffsetError unit_variant_given(const Node& n) {
  return make("invalid type: unit variant, expected struct variant", n.end, true);
}

}  // namespace detail

Result<std::size_t> read_enum_index(const Node& n, const std::vector<std::string_view>& names) {
  auto pick = detail::pick_variant(n, names);
  if (!pick) return std::unexpected(pick.error());
  if (pick->value) {
    auto u = detail::read_unit_content(*pick->value);
    if (!u) return std::unexpected(u.error());
    auto fin = detail::finish_single_member(n);
    if (!fin) return std::unexpected(fin.error());
  }
  return pick->index;
}

Result<void> read_unit_variant(const VariantContent& c) {
  if (c.array_form && !c.items.empty())
    return std::unexpected(detail::flagged(invalid_length_seq(c.end, c.items.size(), 0)));
  return {};
}

// ---- records, whatever their type ----

namespace detail {

std::vector<std::string_view> RecordView::names() const {
  std::vector<std::string_view> v;
  v.reserve(count);
  for (std::size_t k = 0; k < count; ++k) v.push_back((*this)[k].name);
  return v;
}

namespace {

std::size_t find_field(const RecordView& def, std::string_view key) {
  for (std::size_t k = 0; k < def.count; ++k)
    if (def[k].name == key) return k;
  return npos;
}

// The fields not met, in declaration order: the first required one fails.
Result<void> settle(void* rec, const std::vector<char>& seen, std::size_t end, const RecordView& def) {
  for (std::size_t k = 0; k < def.count; ++k) {
    if (seen[k]) continue;
    const FieldBase& f = def[k];
    if (f.read_rule == Read::Required) return std::unexpected(flagged(missing_field(end, f.name)));
    f.set_default(rec);
  }
  return {};
}

bool defaults_in_array(Read r) { return r == Read::Defaulted || r == Read::OptionalDefaultNone; }

Result<void> read_object_form(const Node& n, const RecordView& def, void* rec) {
  if (n.too_deep) return std::unexpected(cut(n));
  std::vector<char> seen(def.count, 0);
  for (auto& m : n.members) {
    std::size_t k = find_field(def, m.key);
    if (k != npos) {
      if (seen[k]) return std::unexpected(duplicate_field(key_fault_offset(n, m), m.key));
      seen[k] = 1;
      if (is_placeholder(*m.value)) return std::unexpected(cut(*m.value));
      auto r = def[k].read(*m.value, rec);
      if (!r) return std::unexpected(r.error());
      if (!m.value->complete) return std::unexpected(cut(*m.value));
    } else {
      if (def.deny_unknown)
        return std::unexpected(unknown_field(key_fault_offset(n, m), m.key, def.names()));
      if (!m.value->complete) return std::unexpected(cut(*m.value));
    }
  }
  if (!n.complete) return std::unexpected(cut(n));
  return settle(rec, seen, n.end, def);
}

Result<void> read_array_form(const Node& n, const RecordView& def, void* rec) {
  if (n.too_deep) return std::unexpected(cut(n));
  const std::size_t nf = def.count;
  const std::size_t given = n.items.size();
  for (std::size_t k = 0; k < nf; ++k) {
    const FieldBase& f = def[k];
    if (k < given) {
      auto r = f.read(n.items[k], rec);
      if (!r) return std::unexpected(r.error());
      if (!n.items[k].complete) return std::unexpected(cut(n.items[k]));
      continue;
    }
    if (!n.complete) return std::unexpected(cut(n));
    if (defaults_in_array(f.read_rule)) {
      f.set_default(rec);
      continue;
    }
    // Counted like the field position that could not be filled, so defaulted
    // fields before it count as given.
    return std::unexpected(flagged(invalid_length_struct(
        n.end, k, record_expected(def.name, def.expected), nf)));
  }
  if (auto fault = array_tail_fault(n, nf)) return std::unexpected(*fault);
  return {};
}

}  // namespace

Result<void> read_record_into(const Node& n, const RecordView& def, void* rec) {
  if (n.kind == Kind::Object) return read_object_form(n, def, rec);
  if (n.kind == Kind::Array && !def.object_only) return read_array_form(n, def, rec);
  return std::unexpected(invalid_type(n, record_expected(def.name, def.expected)));
}

Result<void> read_fields_into(std::span<const Member* const> members, std::size_t end,
                              const RecordView& def, void* rec) {
  BufferedScope buffered;
  std::vector<char> seen(def.count, 0);
  for (const Member* m : members) {
    std::size_t k = find_field(def, m->key);
    if (k != npos) {
      if (seen[k]) return std::unexpected(duplicate_field(end, m->key));
      seen[k] = 1;
      auto r = def[k].read(*m->value, rec);
      if (!r) return std::unexpected(at_offset(r.error(), end));
    } else if (def.deny_unknown) {
      return std::unexpected(unknown_field(end, m->key, def.names()));
    }
  }
  return settle(rec, seen, end, def);
}

Result<void> read_elements_into(std::span<const Node> items, std::size_t end,
                                const RecordView& def, void* rec) {
  BufferedScope buffered;
  const std::size_t nf = def.count;
  for (std::size_t k = 0; k < nf; ++k) {
    const FieldBase& f = def[k];
    if (k < items.size()) {
      auto r = f.read(items[k], rec);
      if (!r) return std::unexpected(at_offset(r.error(), end));
      continue;
    }
    if (defaults_in_array(f.read_rule)) {
      f.set_default(rec);
      continue;
    }
    return std::unexpected(flagged(invalid_length_struct(
        end, k, record_expected(def.name, def.expected), nf)));
  }
  if (items.size() > nf) return std::unexpected(flagged(invalid_length_seq(end, items.size(), nf)));
  return {};
}

void write_fields_into(ordered_json& obj, const void* rec, const RecordView& def) {
  for (std::size_t k = 0; k < def.count; ++k) {
    const FieldBase& f = def[k];
    if (f.skip(rec)) continue;
    obj[std::string(f.name)] = f.write(rec);
  }
}

}  // namespace detail

}  // namespace qel::proto::json

// Field-by-field record codecs over the positioned tree of json.hpp.
//
// Include this only from .cpp files: it pulls in nlohmann/json.hpp.
//
// A record type declares, in its header,
//     static const qel::proto::json::RecordDef<Rec>& json_def();
// and defines it in its .cpp with the fields in declaration order:
//     const RecordDef<Rec>& Rec::json_def() {
//       static const RecordDef<Rec> d{"Rec", {
//           field("id", &Rec::id),                                   // required
//           field("note", &Rec::note, Read::Optional, Write::SkipNone),
//           field("tags", &Rec::tags, Read::Defaulted, Write::SkipEmpty),
//       }};
//       return d;
//     }
// An enum declares `const EnumDef<E>& enum_def(E);` next to it (found by ADL).
// Codec<T> then reads and writes any mix of strings, bools, integers, optionals,
// vectors, text-keyed maps, free values, enums and records.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {

using ordered_json = nlohmann::ordered_json;
template <class T>
using Result = qel::Result<T, OffsetError>;

// ---- error constructors (the exact texts, one place) ----
// Position rules: a scalar's faults stand after the scalar (node.end); an array or
// object given where a scalar is wanted stands before its bracket (node.begin).
OffsetError invalid_type(const Node& n, std::string_view expected);
OffsetError invalid_value_integer(const Node& n, std::string_view type);
OffsetError missing_field(std::size_t offset, std::string_view field);
OffsetError duplicate_field(std::size_t offset, std::string_view field);
OffsetError unknown_field(std::size_t offset, std::string_view key,
                          const std::vector<std::string_view>& fields);
OffsetError unknown_variant(std::size_t offset, std::string_view name,
                            const std::vector<std::string_view>& variants);
OffsetError invalid_length_struct(std::size_t offset, std::size_t present,
                                  std::string_view expected_struct, std::size_t count);
OffsetError invalid_length_seq(std::size_t offset, std::size_t total, std::size_t count);
OffsetError no_untagged_match(std::size_t offset, std::string_view union_name);
OffsetError custom(std::optional<std::size_t> offset, std::string message);

// ---- reading a cut document ----
// A reader that reaches the end of a node cut short by a syntax fault stops with this
// error: it stands at the fault and gives way to it (parse_record reports the fault).
OffsetError cut(const Node& n);
// The node's value cannot be read: cut short, or a placeholder.
inline bool unreadable(const Node& n) { return !n.complete && n.kind != Kind::Array && n.kind != Kind::Object; }
// Where a fault found on a member's key (a repeated or unknown field) is reported: after
// the key and the whitespace that follows it, and after a closing brace standing there.
std::size_t key_fault_offset(const Node& object, const Member& m);
// Where a fault found just after a container element was read stands: after the value,
// the whitespace that follows it and a closing bracket standing there.
std::size_t after_element(const Node& container, const Node& element);

// Reading buffered content (union variants, untagged unions, free values): unit enums
// take the forms of a free value ("string or map", "map with a single key") and an
// array form with extra elements fails with the invalid-length error "... in sequence".
// Records taken from a free value (from_value) differ in one text: an array form with
// extra elements fails with "invalid length {n}, expected fewer elements in array".
enum class Buffered : std::uint8_t { Content, Value };
class BufferedScope {
 public:
  explicit BufferedScope(Buffered kind = Buffered::Content);
  ~BufferedScope();
  BufferedScope(const BufferedScope&) = delete;
  BufferedScope& operator=(const BufferedScope&) = delete;

 private:
  int prev_;
};
bool reading_buffered();
Buffered buffered_kind();
// Moves a fault found inside buffered content to `offset` (none stays none).
OffsetError at_offset(OffsetError e, std::optional<std::size_t> offset);

// ---- field rules ----
enum class Read : std::uint8_t {
  Required,           // absent: "missing field `x`"
  Optional,           // std::optional member; absent or null: none. In the array form it must be present.
  OptionalDefaultNone,// as Optional, and may be missing at the end of the array form
  Defaulted,          // absent: the field's default (null is refused)
};
enum class Write : std::uint8_t {
  Always,        // written (a none as null)
  SkipNone,      // left out when none
  SkipEmpty,     // left out when empty (strings, vectors, maps)
  SkipDefault,   // left out when equal to the field's default (for example false)
};

// One field of a record: its rules, and handlers that are plain functions of the field
// and the record's address. The handlers depend on the member's type alone (one set
// serves every string field of every record); a small function of the record type finds
// the member, from its pointer's bits, and a default other than the member type's own
// value is held beside it. Reading and writing whole records is compiled once for every
// record type (json_codec.cpp), with no callable wrappers per field.
struct FieldBase {
  using ReadFn = Result<void> (*)(const FieldBase&, const Node&, void* rec);
  using DefaultFn = void (*)(const FieldBase&, void* rec);
  using SkipFn = bool (*)(const FieldBase&, const void* rec);
  using WriteFn = ordered_json (*)(const FieldBase&, const void* rec);
  // The member within the record (the handlers that write through it get a record
  // they may change).
  using LocateFn = void* (*)(const FieldBase&, const void* rec);

  std::string_view name;
  Read read_rule = Read::Required;
  Write write_rule = Write::Always;
  ReadFn read_fn = nullptr;        // reads the member's value
  DefaultFn default_fn = nullptr;  // default or none
  SkipFn skip_fn = nullptr;        // true: not written
  WriteFn write_fn = nullptr;
  LocateFn locate = nullptr;
  std::ptrdiff_t member = 0;                  // the member pointer's bits
  std::shared_ptr<const void> default_value;  // none: the member type's own value

  Result<void> read(const Node& n, void* rec) const { return read_fn(*this, n, rec); }
  void set_default(void* rec) const {
    if (default_fn) default_fn(*this, rec);
  }
  bool skip(const void* rec) const { return skip_fn && skip_fn(*this, rec); }
  ordered_json write(const void* rec) const { return write_fn(*this, rec); }
};
// A field of the record T (its handlers take a T).
template <class T>
struct Field : FieldBase {};

template <class T>
struct RecordDef {
  std::string_view name;            // "InboundRecord": "struct InboundRecord" in errors
  std::vector<Field<T>> fields;     // declaration order
  bool deny_unknown = false;        // the serving-registry records
  bool object_only = false;         // records that carry a flattened union
  std::string_view expected = {};   // override of "struct {name}" (e.g. "struct variant U::V")
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> v;
    for (auto& f : fields) v.push_back(f.name);
    return v;
  }
};

namespace detail {
// A record definition seen without its record type, for the readers and writers that
// serve every record.
struct RecordView {
  const void* def = nullptr;
  const FieldBase& (*at)(const void* def, std::size_t k) = nullptr;
  std::size_t count = 0;
  std::string_view name;
  std::string_view expected;
  bool deny_unknown = false;
  bool object_only = false;
  const FieldBase& operator[](std::size_t k) const { return at(def, k); }
  std::vector<std::string_view> names() const;
};
template <class T>
RecordView view(const RecordDef<T>& d) {
  return RecordView{&d,
                    [](const void* p, std::size_t k) -> const FieldBase& {
                      return static_cast<const RecordDef<T>*>(p)->fields[k];
                    },
                    d.fields.size(),
                    d.name,
                    d.expected,
                    d.deny_unknown,
                    d.object_only};
}
Result<void> read_record_into(const Node& n, const RecordView& def, void* rec);
Result<void> read_fields_into(std::span<const Member* const> members, std::size_t end,
                              const RecordView& def, void* rec);
Result<void> read_elements_into(std::span<const Node> items, std::size_t end,
                                const RecordView& def, void* rec);
void write_fields_into(ordered_json& obj, const void* rec, const RecordView& def);
}  // namespace detail

template <class E>
struct EnumDef {
  std::string_view name;  // the set's name, for debug output
  std::vector<std::pair<E, std::string_view>> values;  // declaration order
};

// Spelling helpers for any enum with an enum_def().
template <class E>
std::string_view spelling(E e) {
  for (auto& [v, s] : enum_def(e).values)
    if (v == e) return s;
  return {};
}
template <class E>
std::optional<E> from_spelling(std::string_view s) {
  for (auto& [v, sp] : enum_def(E{}).values)
    if (sp == s) return v;
  return std::nullopt;
}

// ---- value codecs ----
template <class T, class = void>
struct Codec;

template <class T>
concept Record = requires { { T::json_def() } -> std::same_as<const RecordDef<T>&>; };
template <class E>
concept SpelledEnum = std::is_enum_v<E> && requires(E e) { enum_def(e); };

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Result<std::string> read(const Node& n);
  static ordered_json write(const std::string& v) { return v; }
};
template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Result<bool> read(const Node& n);
  static ordered_json write(bool v) { return v; }
};

// Integers: "u8".."u64", "i8".."i64".
Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view type);
Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max,
                                 std::string_view type);
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr std::string_view expected =
      std::is_unsigned_v<I>
          ? (sizeof(I) == 1 ? "u8" : sizeof(I) == 2 ? "u16" : sizeof(I) == 4 ? "u32" : "u64")
          : (sizeof(I) == 1 ? "i8" : sizeof(I) == 2 ? "i16" : sizeof(I) == 4 ? "i32" : "i64");
  static Result<I> read(const Node& n) {
    if constexpr (std::is_unsigned_v<I>) {
      auto r = read_unsigned(n, std::numeric_limits<I>::max(), expected);
      if (!r) return std::unexpected(r.error());
      return static_cast<I>(*r);
    } else {
      auto r = read_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                           expected);
      if (!r) return std::unexpected(r.error());
      return static_cast<I>(*r);
    }
  }
  static ordered_json write(I v) { return v; }
};

template <>
struct Codec<JsonValue> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Result<JsonValue> read(const Node& n) {
    if (!n.complete) return std::unexpected(cut(n));
    return to_value(n);
  }
  static ordered_json write(const JsonValue& v) { return v.get(); }
};

template <class X>
struct Codec<std::optional<X>> {
  static constexpr std::string_view expected = Codec<X>::expected;
  static Result<std::optional<X>> read(const Node& n) {
    if (n.kind == Kind::Null) {
      if (!n.complete) return std::unexpected(cut(n));
      return std::optional<X>{};
    }
    auto r = Codec<X>::read(n);
    if (!r) return std::unexpected(r.error());
    return std::optional<X>(std::move(*r));
  }
  static ordered_json write(const std::optional<X>& v) {
    return v ? Codec<X>::write(*v) : ordered_json(nullptr);
  }
};

template <class X>
struct Codec<std::vector<X>> {
  static constexpr std::string_view expected = "a sequence";
  static Result<std::vector<X>> read(const Node& n) {
    if (n.kind != Kind::Array) return std::unexpected(invalid_type(n, expected));
    std::vector<X> out;
    out.reserve(n.items.size());
    for (auto& it : n.items) {
      auto r = Codec<X>::read(it);
      if (!r) return std::unexpected(r.error());
      if (!it.complete) return std::unexpected(cut(it));
      out.push_back(std::move(*r));
    }
    if (!n.complete) return std::unexpected(cut(n));
    return out;
  }
  static ordered_json write(const std::vector<X>& v) {
    ordered_json a = ordered_json::array();
    for (auto& x : v) a.push_back(Codec<X>::write(x));
    return a;
  }
};

// Text-keyed ordered map (`store_json::read_map`): a key met again replaces the earlier value.
template <class X>
struct Codec<std::map<std::string, X>> {
  static constexpr std::string_view expected = "a map";
  static Result<std::map<std::string, X>> read(const Node& n) {
    if (n.kind != Kind::Object) return std::unexpected(invalid_type(n, expected));
    std::map<std::string, X> out;
    for (auto& m : n.members) {
      auto r = Codec<X>::read(*m.value);
      if (!r) return std::unexpected(r.error());
      if (!m.value->complete) return std::unexpected(cut(*m.value));
      out.insert_or_assign(m.key, std::move(*r));
    }
    if (!n.complete) return std::unexpected(cut(n));
    return out;
  }
  static ordered_json write(const std::map<std::string, X>& v) {
    ordered_json o = ordered_json::object();
    // The keys are unique already: appended, not looked up one by one (which costs the
    // square of a map of some ten thousand keys).
    auto& members = static_cast<ordered_json::object_t::Container&>(o.get_ref<ordered_json::object_t&>());
    members.reserve(v.size());
    for (auto& [k, x] : v) members.emplace_back(k, Codec<X>::write(x));
    return o;
  }
};

// Unit enum by spelling, string or {"name": null} form.
Result<std::size_t> read_enum_index(const Node& n, const std::vector<std::string_view>& names);
template <SpelledEnum E>
struct Codec<E> {
  static constexpr std::string_view expected = "variant identifier";
  static Result<E> read(const Node& n) {
    const auto& d = enum_def(E{});
    std::vector<std::string_view> names;
    for (auto& [v, s] : d.values) names.push_back(s);
    auto r = read_enum_index(n, names);
    if (!r) return std::unexpected(r.error());
    return d.values[*r].first;
  }
  static ordered_json write(E e) { return std::string(spelling(e)); }
};

// Reads a record from an object or (unless object_only) an array, by the rules of the
// record conventions: members in text order, duplicates refused, unknown keys skipped
// (or refused with deny_unknown), missing fields settled at the closing bracket.
template <class T>
Result<T> read_record(const Node& n, const RecordDef<T>& def);

// Reads the fields of `def` from a list of members set aside (internally tagged unions);
// `end` is the offset at which missing fields are reported.
template <class T>
Result<T> read_fields(std::span<const Member* const> members, std::size_t end,
                      const RecordDef<T>& def);

// Reads the fields of `def` from array elements (the array form after a tag);
// `end` is the offset after the closing bracket; def.expected gives the struct text.
template <class T>
Result<T> read_elements(std::span<const Node> items, std::size_t end, const RecordDef<T>& def);

template <class T>
ordered_json write_record(const T& v, const RecordDef<T>& def);
// Appends the written fields of `def` to an existing object (flattened unions, tags first).
template <class T>
void write_fields_into(ordered_json& obj, const T& v, const RecordDef<T>& def);

// ---- unions ----
// The content of one variant of an internally tagged union: the members other than the
// tag (object form) or the elements after the tag (array form). Faults in it stand at
// `end`, after the union's closing bracket.
struct VariantContent {
  bool array_form = false;
  std::vector<const Member*> members;
  std::span<const Node> items;
  std::size_t end = 0;
};
template <class U>
struct TaggedVariant {
  std::string_view tag;  // spelling of the tag value
  std::function<Result<U>(const VariantContent&)> read;
};
// Object form: the tag member anywhere, the other members set aside; array form: the tag
// first, then the variant's fields. The texts name `tag_name` and "internally tagged
// enum {union_name}".
template <class U>
Result<U> read_internally_tagged(const Node& n, std::string_view tag_name,
                                 std::string_view union_name,
                                 const std::vector<TaggedVariant<U>>& variants);
// A variant's fields by the record rules (def.expected: "struct variant U::V").
template <class V>
Result<V> read_variant_fields(const VariantContent& c, const RecordDef<V>& def);
// A variant without fields: ignores members; in the array form takes no element.
Result<void> read_unit_variant(const VariantContent& c);
// {tag_name: tag, ...fields}: the tag first, then the fields in declaration order.
template <class V>
ordered_json write_internally_tagged(std::string_view tag_name, std::string_view tag,
                                     const V& v, const RecordDef<V>& def);

// Externally tagged: a string names a variant without fields; an object with one member
// names any variant, its value holding the content.
template <class U>
struct ExternalVariant {
  std::string_view name;
  std::function<U()> unit;                        // a variant without fields
  std::function<Result<U>(const Node&)> content;  // a variant with fields: reads the value
};
template <class U>
Result<U> read_externally_tagged(const Node& n, const std::vector<ExternalVariant<U>>& variants);

// Untagged: each variant tried in order on the buffered value; the first that reads wins.
template <class U>
Result<U> read_untagged(const Node& n, std::string_view union_name,
                        const std::vector<std::function<Result<U>(const Node&)>>& variants);

template <Record T>
struct Codec<T> {
  static constexpr std::string_view expected = "struct";  // errors use the def's name
  static Result<T> read(const Node& n) { return read_record(n, T::json_def()); }
  static ordered_json write(const T& v) { return write_record(v, T::json_def()); }
};

// ---- field builders ----
namespace detail {

template <class T, class M>
std::ptrdiff_t member_bits(M T::*member) {
  static_assert(sizeof(M T::*) == sizeof(std::ptrdiff_t));
  return std::bit_cast<std::ptrdiff_t>(member);
}

template <class T, class M>
void* locate_member(const FieldBase& f, const void* rec) {
  return &(const_cast<T*>(static_cast<const T*>(rec))->*std::bit_cast<M T::*>(f.member));
}

// The handlers of a member of type M, read and written by the codec C.
template <class M, class C>
struct FieldOps {
  static M& at(const FieldBase& f, void* rec) { return *static_cast<M*>(f.locate(f, rec)); }
  static const M& at(const FieldBase& f, const void* rec) {
    return *static_cast<const M*>(f.locate(f, rec));
  }
  static Result<void> read(const FieldBase& f, const Node& n, void* rec) {
    auto v = C::read(n);
    if (!v) return std::unexpected(v.error());
    at(f, rec) = std::move(*v);
    return {};
  }
  static void set_default(const FieldBase& f, void* rec) {
    if (f.default_value)
      at(f, rec) = *static_cast<const M*>(f.default_value.get());
    else
      at(f, rec) = M{};
  }
  static bool skip(const FieldBase& f, const void* rec) {
    const M& m = at(f, rec);
    switch (f.write_rule) {
      case Write::Always: return false;
      case Write::SkipNone:
        if constexpr (requires { m.has_value(); }) return !m.has_value();
        return false;
      case Write::SkipEmpty:
        if constexpr (requires { m.empty(); }) return m.empty();
        return false;
      case Write::SkipDefault:
        if constexpr (std::equality_comparable<M>) {
          if (f.default_value) return m == *static_cast<const M*>(f.default_value.get());
          return m == M{};
        }
        return false;
    }
    return false;
  }
  static ordered_json write(const FieldBase& f, const void* rec) { return C::write(at(f, rec)); }
};

template <class T, class M, class C>
Field<T> make_field(std::string_view name, M T::*member, Read r, Write w,
                    std::shared_ptr<const void> def) {
  using Ops = FieldOps<M, C>;
  Field<T> f;
  f.name = name;
  f.read_rule = r;
  f.write_rule = w;
  f.read_fn = &Ops::read;
  f.default_fn = &Ops::set_default;
  f.skip_fn = &Ops::skip;
  f.write_fn = &Ops::write;
  f.locate = &locate_member<T, M>;
  f.member = member_bits(member);
  f.default_value = std::move(def);
  return f;
}

}  // namespace detail

template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Read r = Read::Required,
               Write w = Write::Always) {
  return detail::make_field<T, M, Codec<M>>(name, member, r, w, nullptr);
}
// With a default of its own (absent field, SkipDefault).
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Read r, Write w, M def) {
  return detail::make_field<T, M, Codec<M>>(name, member, r, w,
                                            std::make_shared<const M>(std::move(def)));
}

// ---- whole documents ----
Error locate(std::string_view text, const OffsetError& e);
// A record fault wins over the syntax fault when it stands before it, or at the same
// offset when it was found before the reader reached the fault.
inline bool record_fault_first(const OffsetError& record, const OffsetError& syntax) {
  if (!record.offset || !syntax.offset) return false;
  return *record.offset < *syntax.offset ||
         (*record.offset == *syntax.offset && record.before_cut);
}

// Parses a whole text as one value of T. A record fault that stands before the first
// syntax fault wins; otherwise the syntax fault is reported.
template <class T>
qel::Result<T, Error> parse_record(std::string_view text) {
  Doc d = parse_doc(text);
  if (d.root) {
    auto r = Codec<T>::read(*d.root);
    if (r) {
      if (!d.syntax) return std::move(*r);
    } else if (!d.syntax || record_fault_first(r.error(), *d.syntax)) {
      return std::unexpected(locate(text, r.error()));
    }
  }
  return std::unexpected(locate(text, *d.syntax));
}

// Reads T from a node of an already parsed document: errors carry no position.
template <class T>
qel::Result<T, Error> from_node(const Node& n) {
  auto r = Codec<T>::read(n);
  if (!r) return std::unexpected(Error{r.error().message, false, 0, 0});
  return std::move(*r);
}

// Reads T from a free value (no positions; duplicate keys already settled).
template <class T>
qel::Result<T, Error> from_value(const JsonValue& v);

template <class T>
std::string to_pretty_record(const T& v) {
  return to_pretty(Codec<T>::write(v));
}
template <class T>
std::string to_compact_record(const T& v) {
  return to_compact(Codec<T>::write(v));
}
template <class T>
JsonValue to_json_value(const T& v) {
  return JsonValue(Codec<T>::write(v));
}

}  // namespace qel::proto::json

// The names the stores use.
namespace qel::proto::store_json {
using json::parse_record;
// A text-keyed ordered map at a node; a key met again replaces the earlier value.
template <class X>
json::Result<std::map<std::string, X>> read_map(const json::Node& n) {
  return json::Codec<std::map<std::string, X>>::read(n);
}
template <class T>
std::string to_pretty(const T& v) { return json::to_pretty_record(v); }
template <class T>
std::string to_compact(const T& v) { return json::to_compact_record(v); }
}  // namespace qel::proto::store_json

#include "proto/json_codec_impl.hpp"

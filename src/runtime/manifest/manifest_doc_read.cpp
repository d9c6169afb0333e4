// Readers of the manifest on the layout-keeping document path.
//
// Positions are completed on the way out: a reader whose refusal has no range yet
// gives it the range of the item it was handed; the table walk gives a refused
// value's refusal the value's range (the key's when the value has none) and puts the
// key in front of its key path. A refusal thus carries the range of the innermost
// item that has one.
#include <limits>
#include <utility>

#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/manifest/manifest_fields.hpp"
#include "runtime/manifest/manifest_toml.hpp"

namespace qel::runtime::manifest_doc {

using manifest::RecordKeys;
using toml_doc::Entry;
using toml_doc::ItemKind;
using toml_doc::Span;
using toml_doc::TableWalk;
using Fail = std::optional<ReadError>;

namespace {

std::unexpected<ReadError> refuse(ReadError e, const std::optional<Span>& span) {
  toml_doc::settle_span(e, span);
  return std::unexpected(std::move(e));
}

ReadError message(std::string text) { return ReadError{std::move(text), {}, {}, {}}; }

// A datetime meets table readers as a table of one entry: the private datetime key
// holding the datetime's text. The entry shares the datetime's range.
Item present_as_table(Item dt) {
  std::optional<Span> s = dt.span();
  std::vector<Entry> entries;
  entries.push_back(Entry{std::string(manifest_toml::datetime_marker_key), s,
                          Item::string(toml_tree::datetime_text(dt.as_datetime()), s)});
  return Item::table(std::move(entries), false, s);
}

ReadResult<std::uint64_t> read_unsigned(Item item, std::string_view type_name, std::uint64_t max) {
  if (item.kind() != ItemKind::Integer) return refuse(toml_doc::invalid_type(item, type_name), item.span());
  std::int64_t v = item.as_integer();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return refuse(toml_doc::invalid_value(item, type_name), item.span());
  }
  return static_cast<std::uint64_t>(v);
}

template <class T, class F>
ReadResult<std::vector<T>> read_list(Item item, F&& element) {
  if (!item.is_array()) return refuse(toml_doc::invalid_type(item, "a sequence"), item.span());
  std::vector<T> out;
  out.reserve(item.elements().size());
  for (Item& e : item.elements()) {
    std::optional<Span> s = e.span();
    ReadResult<T> r = element(std::move(e));
    if (!r) return refuse(std::move(r.error()), s);
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T, class F>
ReadResult<std::map<std::string, T>> read_map(Item item, F&& entry) {
  std::optional<Span> span = item.span();
  std::map<std::string, T> out;
  if (item.kind() == ItemKind::Datetime) {
    // One entry under the private key; its refusal concerns the datetime itself.
    ReadResult<T> v = entry(Item::string(toml_tree::datetime_text(item.as_datetime()), span));
    if (!v) return refuse(std::move(v.error()), span);
    out.emplace(std::string(manifest_toml::datetime_marker_key), std::move(*v));
    return out;
  }
  if (!item.is_table()) return refuse(toml_doc::invalid_type(item, "a map"), span);
  TableWalk walk(item.entries());
  for (;;) {
    auto k = walk.next_key();
    if (!k) return refuse(std::move(k.error()), span);
    if (!*k) break;
    std::string name(**k);
    ReadResult<T> v = walk.value(entry);
    if (!v) return refuse(std::move(v.error()), span);
    out.insert_or_assign(std::move(name), std::move(*v));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Plain values.

ReadResult<std::string> read_string(Item item) {
  if (item.kind() == ItemKind::String) return std::move(item.as_string());
  // A datetime stands for its text, as on the value-tree path.
  if (item.kind() == ItemKind::Datetime) return toml_tree::datetime_text(item.as_datetime());
  return refuse(toml_doc::invalid_type(item, "a string"), item.span());
}

ReadResult<bool> read_bool(Item item) {
  if (item.kind() == ItemKind::Boolean) return item.as_boolean();
  return refuse(toml_doc::invalid_type(item, "a boolean"), item.span());
}

ReadResult<std::uint64_t> read_uint64(Item item) {
  return read_unsigned(std::move(item), "u64", std::numeric_limits<std::uint64_t>::max());
}

ReadResult<std::uint64_t> read_machine_word(Item item) {
  return read_unsigned(std::move(item), "usize", std::numeric_limits<std::uint64_t>::max());
}

ReadResult<std::uint32_t> read_uint32(Item item) {
  auto r = read_unsigned(std::move(item), "u32", std::numeric_limits<std::uint32_t>::max());
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint32_t>(*r);
}

ReadResult<std::vector<std::string>> read_string_list(Item item) {
  return read_list<std::string>(std::move(item), [](Item e) { return read_string(std::move(e)); });
}

ReadResult<void> skip_value(Item) { return {}; }

ReadResult<toml_tree::Datetime> read_datetime_text(Item item) {
  if (item.kind() != ItemKind::String) {
    return refuse(toml_doc::invalid_type(item, "string containing a datetime"), item.span());
  }
  auto dt = toml_tree::parse_datetime(item.as_string());
  if (!dt) return refuse(message(std::move(dt.error())), item.span());
  return *dt;
}

ReadResult<manifest::RawValue> read_raw_value(Item item) {
  using toml_tree::Value;
  std::optional<Span> span = item.span();
  switch (item.kind()) {
    case ItemKind::String: return Value(std::move(item.as_string()));
    case ItemKind::Integer: return Value(item.as_integer());
    case ItemKind::Float: return Value(item.as_float());
    case ItemKind::Boolean: return Value(item.as_boolean());
    case ItemKind::Datetime: return Value(item.as_datetime());
    case ItemKind::Array:
    case ItemKind::ArrayOfTables: {
      toml_tree::Array out;
      out.reserve(item.elements().size());
      for (Item& e : item.elements()) {
        std::optional<Span> s = e.span();
        auto r = read_raw_value(std::move(e));
        if (!r) return refuse(std::move(r.error()), s);
        out.push_back(std::move(*r));
      }
      return Value(std::move(out));
    }
    case ItemKind::InlineTable:
    case ItemKind::Table: {
      TableWalk walk(item.entries());
      bool marker = !item.entries().empty() && item.entries().front().key == manifest_toml::datetime_marker_key;
      if (marker) {
        // The rest of a marker table is ignored.
        if (auto k = walk.next_key(); !k) return refuse(std::move(k.error()), span);
        auto dt = walk.value([](Item v) { return read_datetime_text(std::move(v)); });
        if (!dt) return refuse(std::move(dt.error()), span);
        return Value(*dt);
      }
      toml_tree::Table out;
      for (;;) {
        auto k = walk.next_key();
        if (!k) return refuse(std::move(k.error()), span);
        if (!*k) break;
        std::string name(**k);
        auto v = walk.value([](Item x) { return read_raw_value(std::move(x)); });
        if (!v) return refuse(std::move(v.error()), span);
        out.insert_or_assign(std::move(name), std::move(*v));
      }
      return Value(std::move(out));
    }
  }
  return Value(toml_tree::Table{});
}

// ---------------------------------------------------------------------------------
// Enum values.

ReadResult<std::size_t> read_enum_index(Item item, std::span<const std::string_view> names) {
  auto match = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return std::nullopt;
  };
  std::optional<Span> span = item.span();
  switch (item.kind()) {
    case ItemKind::String: {
      if (auto i = match(item.as_string())) return *i;
      return refuse(message(manifest::unknown_variant_message(item.as_string(), names)), span);
    }
    case ItemKind::InlineTable:
    case ItemKind::Table: {
      auto& entries = item.entries();
      if (entries.empty()) return refuse(message("wanted exactly 1 element, found 0 elements"), span);
      if (entries.size() > 1) return refuse(message("wanted exactly 1 element, more than 1 element"), span);
      Entry& e = entries.front();
      auto i = match(e.key);
      if (!i) {
        ReadError err = message(manifest::unknown_variant_message(e.key, names));
        toml_doc::settle_span(err, e.key_span);
        return refuse(std::move(err), span);
      }
      const Item& v = e.value;
      std::optional<Span> at = v.span() ? v.span() : span;
      auto found = [&](toml_tree::Kind k) {
        return refuse(message("expected table, found " + std::string(toml_tree::kind_word(k))), at);
      };
      switch (v.kind()) {
        case ItemKind::InlineTable:
        case ItemKind::Table:
          if (!v.entries().empty()) return refuse(message("expected empty table"), at);
          return *i;
        case ItemKind::Array:
        case ItemKind::ArrayOfTables:
          if (!v.elements().empty()) return refuse(message("expected empty array"), at);
          return *i;
        case ItemKind::String: return found(toml_tree::Kind::String);
        case ItemKind::Integer: return found(toml_tree::Kind::Integer);
        case ItemKind::Float: return found(toml_tree::Kind::Float);
        case ItemKind::Boolean: return found(toml_tree::Kind::Boolean);
        case ItemKind::Datetime: return found(toml_tree::Kind::Datetime);
      }
      return *i;
    }
    default:
      return refuse(message("wanted string or table"), span);
  }
}

// ---------------------------------------------------------------------------------
// Records.

Fail read_fields(Item item, const RecordKeys& keys, const FieldReader& field) {
  std::optional<Span> span = item.span();
  Fail err = [&]() -> Fail {
    if (item.kind() == ItemKind::Datetime) item = present_as_table(std::move(item));
    if (item.is_table()) {
      TableWalk walk(item.entries());
      std::vector<bool> seen(keys.size(), false);
      for (;;) {
        auto k = walk.next_key();
        if (!k) return std::move(k.error());
        if (!*k) break;
        std::size_t id = keys.field_id(**k);
        if (id == keys.size()) {
          if (auto s = walk.skip(); !s) return std::move(s.error());
          continue;
        }
        if (seen[id]) return toml_doc::duplicate_field(**k);
        auto r = walk.value([&](Item v) -> ReadResult<void> {
          if (Fail e = field(id, std::move(v))) return std::unexpected(std::move(*e));
          return {};
        });
        if (!r) return std::move(r.error());
        seen[id] = true;
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys.required[i] && !seen[i]) return toml_doc::missing_field(keys.keys[i]);
      }
      return std::nullopt;
    }
    if (item.is_array()) {
      auto& elements = item.elements();
      std::size_t n = std::min(elements.size(), keys.size());
      for (std::size_t i = 0; i < n; ++i) {
        std::optional<Span> s = elements[i].span();
        if (Fail e = field(i, std::move(elements[i]))) {
          toml_doc::settle_span(*e, s);
          return e;
        }
      }
      // Fields past the end take their missing-key outcome; surplus elements are ignored.
      for (std::size_t i = elements.size(); i < keys.size(); ++i) {
        if (keys.required[i]) return toml_doc::invalid_length(i, keys.positional_name());
      }
      return std::nullopt;
    }
    return toml_doc::invalid_type(item, keys.record_name());
  }();
  if (err) toml_doc::settle_span(*err, span);
  return err;
}

namespace {

// The document as a source of the field tables' walk.
struct DocSource {
  using In = Item;
  using Error = ReadError;
  template <class T>
  using Result = ReadResult<T>;

  Result<std::string> string(Item x) const { return read_string(std::move(x)); }
  Result<bool> boolean(Item x) const { return read_bool(std::move(x)); }
  Result<std::uint64_t> u64(Item x) const { return read_uint64(std::move(x)); }
  Result<std::uint64_t> usize(Item x) const { return read_machine_word(std::move(x)); }
  Result<std::uint32_t> u32(Item x) const { return read_uint32(std::move(x)); }
  Result<manifest::RawValue> raw(Item x) const { return read_raw_value(std::move(x)); }
  template <class E>
  Result<E> enumeration(Item x) const {
    return read_enum<E>(std::move(x));
  }
  template <class T, class F>
  Result<std::vector<T>> list(Item x, F&& element) const {
    return read_list<T>(std::move(x), element);
  }
  template <class T, class F>
  Result<std::map<std::string, T>> map(Item x, F&& entry) const {
    return read_map<T>(std::move(x), entry);
  }
  template <class R, class F>
  Result<R> record(Item x, const RecordKeys& keys, F&& field) const {
    return read_record<R>(std::move(x), keys, field);
  }
};

template <class T>
ReadResult<T> read_doc(Item item) {
  return manifest::fields::read_as<T>(DocSource{}, std::move(item));
}

}  // namespace

ReadResult<manifest::Adapter> read_adapter(Item item) { return read_doc<manifest::Adapter>(std::move(item)); }
ReadResult<manifest::SessionRole> read_session_role(Item item) {
  return read_doc<manifest::SessionRole>(std::move(item));
}
ReadResult<manifest::Session> read_session(Item item) { return read_doc<manifest::Session>(std::move(item)); }
ReadResult<manifest::EnvVar> read_env_var(Item item) { return read_doc<manifest::EnvVar>(std::move(item)); }
ReadResult<manifest::Hook> read_hook(Item item) { return read_doc<manifest::Hook>(std::move(item)); }
ReadResult<manifest::Hint> read_hint(Item item) { return read_doc<manifest::Hint>(std::move(item)); }
ReadResult<manifest::Identity> read_identity(Item item) { return read_doc<manifest::Identity>(std::move(item)); }
ReadResult<manifest::History> read_history(Item item) { return read_doc<manifest::History>(std::move(item)); }
ReadResult<manifest::Digest> read_digest(Item item) { return read_doc<manifest::Digest>(std::move(item)); }
ReadResult<manifest::Inject> read_inject(Item item) { return read_doc<manifest::Inject>(std::move(item)); }
ReadResult<manifest::Io> read_io(Item item) { return read_doc<manifest::Io>(std::move(item)); }
ReadResult<manifest::NowSignalSpec> read_now_signal_spec(Item item) {
  return read_doc<manifest::NowSignalSpec>(std::move(item));
}
ReadResult<manifest::IdleTranslationBinary> read_idle_translation_binary(Item item) {
  return read_doc<manifest::IdleTranslationBinary>(std::move(item));
}
ReadResult<manifest::Service> read_service(Item item) { return read_doc<manifest::Service>(std::move(item)); }
ReadResult<manifest::Update> read_update(Item item) { return read_doc<manifest::Update>(std::move(item)); }
ReadResult<manifest::UpdatePost> read_update_post(Item item) {
  return read_doc<manifest::UpdatePost>(std::move(item));
}
ReadResult<manifest::Shell> read_shell(Item item) { return read_doc<manifest::Shell>(std::move(item)); }
ReadResult<manifest::ShellCapability> read_shell_capability(Item item) {
  return read_doc<manifest::ShellCapability>(std::move(item));
}
ReadResult<manifest::Sensory> read_sensory(Item item) { return read_doc<manifest::Sensory>(std::move(item)); }
ReadResult<manifest::Drive> read_drive(Item item) { return read_doc<manifest::Drive>(std::move(item)); }
ReadResult<manifest::Tunnel> read_tunnel(Item item) { return read_doc<manifest::Tunnel>(std::move(item)); }

// ---------------------------------------------------------------------------------
// Maps and lists.

ReadResult<std::map<std::string, manifest::Hook>> read_hooks(Item item) {
  return read_doc<std::map<std::string, manifest::Hook>>(std::move(item));
}

ReadResult<std::map<std::string, manifest::EnvVar>> read_env(Item item) {
  return read_doc<std::map<std::string, manifest::EnvVar>>(std::move(item));
}

ReadResult<std::map<std::string, manifest::ShellCapability>> read_capabilities(Item item) {
  return read_doc<std::map<std::string, manifest::ShellCapability>>(std::move(item));
}

ReadResult<std::map<std::string, manifest::RawValue>> read_profiles(Item item) {
  return read_doc<std::map<std::string, manifest::RawValue>>(std::move(item));
}

ReadResult<manifest::RawTable> read_strings(Item item) { return read_profiles(std::move(item)); }

ReadResult<std::map<std::string, std::string>> read_string_map(Item item) {
  return read_doc<std::map<std::string, std::string>>(std::move(item));
}

ReadResult<std::vector<manifest::Hint>> read_hints(Item item) {
  return read_doc<std::vector<manifest::Hint>>(std::move(item));
}

ReadResult<std::vector<manifest::InjectMethod>> read_inject_methods(Item item) {
  return read_doc<std::vector<manifest::InjectMethod>>(std::move(item));
}

// ---------------------------------------------------------------------------------
// The root.

ReadResult<manifest::Manifest> read_manifest(Item root) { return read_doc<manifest::Manifest>(std::move(root)); }

ReadResult<manifest::Manifest> read_manifest_document(toml_doc::Document doc) {
  auto m = read_manifest(std::move(doc.root));
  if (!m) m.error().source = std::move(doc.text);
  return m;
}

ReadResult<toml_tree::Table> read_profile_overlay(std::string_view text) {
  auto doc = toml_doc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The root stays a table; only the values under it are read as raw values.
  toml_tree::Table out;
  TableWalk walk(doc->root.entries());
  for (;;) {
    auto k = walk.next_key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) break;
    std::string name(**k);
    auto v = walk.value([](Item x) { return read_raw_value(std::move(x)); });
    if (!v) {
      v.error().source = std::move(doc->text);
      return std::unexpected(std::move(v.error()));
    }
    out.insert_or_assign(std::move(name), std::move(*v));
  }
  return out;
}

}  // namespace qel::runtime::manifest_doc

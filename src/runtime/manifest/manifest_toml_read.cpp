// Readers of the manifest from a TOML value tree.
//
// Every record reader takes a table (keyed form) or an array (positional form, the
// fields in declaration order) and refuses anything else. Unknown keys are skipped
// unread; the first refused value, in walking order, ends the read, and a missing
// required key is only reported after every present key was read.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "proto/text.hpp"
#include "runtime/manifest/manifest_fields.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::manifest_toml {

using manifest::RecordKeys;
using toml_tree::Kind;
using toml_tree::Value;

std::string ReadError::text() const { return toml_doc::message_with_path(message, path); }

namespace {

using Fail = std::optional<ReadError>;

std::unexpected<ReadError> fail(std::string message) { return std::unexpected(ReadError{std::move(message), {}}); }

ReadError with_key(ReadError e, std::string_view key) {
  e.path.insert(e.path.begin(), std::string(key));
  return e;
}

toml_tree::EntryOrder order_of(ReadPath p) {
  return p == ReadPath::Text ? toml_tree::EntryOrder::Text : toml_tree::EntryOrder::KeyBytes;
}

using toml_doc::float_text;

// The "found" part of invalid-type and invalid-value messages.
std::string found(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return "string " + proto::text::debug_str(v.as_string());
    case Kind::Integer: return "integer `" + std::to_string(v.as_integer()) + "`";
    case Kind::Float: return "floating point `" + float_text(v.as_float()) + "`";
    case Kind::Boolean: return std::string("boolean `") + (v.as_boolean() ? "true" : "false") + "`";
    case Kind::Datetime: return "string " + proto::text::debug_str(toml_tree::datetime_text(v.as_datetime()));
    case Kind::Array: return "sequence";
    case Kind::Table: return "map";
  }
  return "value";
}

ReadError invalid_type(const Value& v, std::string_view expected) {
  return ReadError{"invalid type: " + found(v) + ", expected " + std::string(expected), {}};
}

ReadError invalid_value(const Value& v, std::string_view expected) {
  return ReadError{"invalid value: " + found(v) + ", expected " + std::string(expected), {}};
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
  return ReadError{"invalid length " + std::to_string(n) + ", expected " + std::string(expected), {}};
}

ReadError missing_field(std::string_view key) { return ReadError{"missing field `" + std::string(key) + "`", {}}; }

ReadError duplicate_field(std::string_view key) {
  return ReadError{"duplicate field `" + std::string(key) + "`", {}};
}

constexpr std::string_view kMachineWord = "usize";

// ---------------------------------------------------------------------------------
// Scalars and lists.

ReadResult<std::string> read_string(Value v) {
  if (v.kind() == Kind::String) return std::move(v.as_string());
  if (v.kind() == Kind::Datetime) return toml_tree::datetime_text(v.as_datetime());
  return std::unexpected(invalid_type(v, "a string"));
}

ReadResult<bool> read_bool(Value v) {
  if (v.kind() == Kind::Boolean) return v.as_boolean();
  return std::unexpected(invalid_type(v, "a boolean"));
}

ReadResult<std::uint64_t> read_unsigned(Value v, std::string_view type_name) {
  if (v.kind() != Kind::Integer) return std::unexpected(invalid_type(v, type_name));
  if (v.as_integer() < 0) return std::unexpected(invalid_value(v, type_name));
  return static_cast<std::uint64_t>(v.as_integer());
}

ReadResult<std::uint64_t> read_u64(Value v) { return read_unsigned(std::move(v), "u64"); }
ReadResult<std::uint64_t> read_usize(Value v) { return read_unsigned(std::move(v), kMachineWord); }

ReadResult<std::uint32_t> read_u32(Value v) {
  if (v.kind() != Kind::Integer) return std::unexpected(invalid_type(v, "u32"));
  std::int64_t i = v.as_integer();
  if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(invalid_value(v, "u32"));
  }
  return static_cast<std::uint32_t>(i);
}

template <class T, class F>
ReadResult<std::vector<T>> read_list(Value&& v, F&& element) {
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (Value& e : v.as_array()) {
    ReadResult<T> r = element(std::move(e));
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T, class F>
ReadResult<std::map<std::string, T>> read_map(Value v, ReadPath p, F&& entry) {
  if (v.kind() != Kind::Table) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto [key, val] : toml_tree::entries(v.as_table(), order_of(p))) {
    ReadResult<T> r = entry(std::move(*val));
    if (!r) return std::unexpected(with_key(std::move(r.error()), *key));
    out.insert_or_assign(*key, std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Records.

// `field(index, value, record)` reads one field; it returns the value's error, if any.
template <class R, class F>
ReadResult<R> read_record(Value v, const RecordKeys& keys, ReadPath p, F&& field) {
  R rec{};
  if (v.kind() == Kind::Table) {
    std::vector<bool> seen(keys.size(), false);
    for (auto [key, val] : toml_tree::entries(v.as_table(), order_of(p))) {
      std::size_t id = keys.field_id(*key);
      if (id == keys.size()) continue;  // unknown key: skipped unread
      if (seen[id]) return std::unexpected(duplicate_field(*key));
      if (Fail e = field(id, std::move(*val), rec)) return std::unexpected(with_key(std::move(*e), *key));
      seen[id] = true;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys.required[i] && !seen[i]) return std::unexpected(missing_field(keys.keys[i]));
    }
    return rec;
  }
  if (v.kind() == Kind::Array) {
    auto& items = v.as_array();
    std::size_t n = std::min(items.size(), keys.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (Fail e = field(i, std::move(items[i]), rec)) return std::unexpected(std::move(*e));
    }
    for (std::size_t i = items.size(); i < keys.size(); ++i) {
      if (keys.required[i]) return std::unexpected(invalid_length(i, keys.positional_name()));
    }
    if (items.size() > keys.size() && p == ReadPath::ValueTree) {
      return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    return rec;
  }
  return std::unexpected(invalid_type(v, keys.record_name()));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Enums.

template <class E>
ReadResult<E> read_enum(Value v, ReadPath p) {
  auto match = [](const std::string& name) -> ReadResult<E> {
    if (auto e = manifest::enum_from_name<E>(name)) return *e;
    return fail(manifest::unknown_variant_message<E>(name));
  };
  switch (v.kind()) {
    case Kind::String:
      return match(v.as_string());
    case Kind::Table: {
      auto& t = v.as_table();
      if (t.empty()) return fail("wanted exactly 1 element, found 0 elements");
      if (t.size() > 1) return fail("wanted exactly 1 element, more than 1 element");
      auto& [name, inner] = *t.begin();
      ReadResult<E> e = match(name);
      if (!e) return e;
      switch (inner.kind()) {
        case Kind::Table:
          if (!inner.as_table().empty()) return fail("expected empty table");
          return e;
        case Kind::Array:
          if (!inner.as_array().empty()) return fail("expected empty array");
          return e;
        default:
          return fail("expected table, found " + std::string(toml_tree::kind_word(inner.kind())));
      }
    }
    default:
      if (p == ReadPath::Text) return fail("wanted string or table");
      return fail("invalid type: unit variant, expected string only");
  }
}

template ReadResult<manifest::AdapterKind> read_enum(Value, ReadPath);
template ReadResult<manifest::EnvDirection> read_enum(Value, ReadPath);
template ReadResult<manifest::HistoryStrategy> read_enum(Value, ReadPath);
template ReadResult<manifest::DigestStrategy> read_enum(Value, ReadPath);
template ReadResult<manifest::InjectMethod> read_enum(Value, ReadPath);
template ReadResult<manifest::ServiceStart> read_enum(Value, ReadPath);
template ReadResult<manifest::SessionIdSource> read_enum(Value, ReadPath);
template ReadResult<manifest::UpdateAvenue> read_enum(Value, ReadPath);
template ReadResult<manifest::Transport> read_enum(Value, ReadPath);
template ReadResult<manifest::Broadcast> read_enum(Value, ReadPath);
template ReadResult<manifest::CommandReceipt> read_enum(Value, ReadPath);
template ReadResult<manifest::ShellApproval> read_enum(Value, ReadPath);
template ReadResult<manifest::OverCap> read_enum(Value, ReadPath);

// ---------------------------------------------------------------------------------
// Raw values.

ReadResult<manifest::RawValue> read_raw_value(Value v, ReadPath p) {
  switch (v.kind()) {
    case Kind::Datetime:
      if (p == ReadPath::ValueTree) return Value(toml_tree::datetime_text(v.as_datetime()));
      v.set_text_order(0);
      return v;
    case Kind::Array: {
      toml_tree::Array out;
      out.reserve(v.as_array().size());
      for (Value& e : v.as_array()) {
        ReadResult<manifest::RawValue> r = read_raw_value(std::move(e), p);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return Value(std::move(out));
    }
    case Kind::Table: {
      auto& t = v.as_table();
      auto items = toml_tree::entries(t, order_of(p));
      if (!items.empty() && *items.front().first == datetime_marker_key) {
        Value& marker = *items.front().second;
        std::optional<toml_tree::Datetime> dt;
        if (marker.kind() == Kind::Datetime && p == ReadPath::Text) {
          dt = marker.as_datetime();
        } else if (marker.kind() == Kind::String || marker.kind() == Kind::Datetime) {
          std::string text = marker.kind() == Kind::String ? marker.as_string()
                                                            : toml_tree::datetime_text(marker.as_datetime());
          auto parsed = toml_tree::parse_datetime(text);
          if (!parsed) return std::unexpected(ReadError{parsed.error(), {std::string(datetime_marker_key)}});
          dt = *parsed;
        } else {
          return std::unexpected(with_key(invalid_type(marker, "string containing a datetime"), datetime_marker_key));
        }
        // A tree carries the marker alone; the file reader ignores what follows it.
        if (p == ReadPath::ValueTree && t.size() > 1) {
          return std::unexpected(invalid_length(t.size(), "fewer elements in map"));
        }
        return Value(*dt);
      }
      toml_tree::Table out;
      for (auto [key, val] : items) {
        ReadResult<manifest::RawValue> r = read_raw_value(std::move(*val), p);
        if (!r) return std::unexpected(with_key(std::move(r.error()), *key));
        out.emplace(*key, std::move(*r));
      }
      return Value(std::move(out));
    }
    default:
      v.set_text_order(0);
      return v;
  }
}

// ---------------------------------------------------------------------------------
// Tables of the manifest.

namespace {

// The value tree, walked as `path` says, as a source of the field tables' walk.
struct TreeSource {
  using In = Value;
  using Error = ReadError;
  template <class T>
  using Result = ReadResult<T>;
  ReadPath path;

  Result<std::string> string(Value x) const { return read_string(std::move(x)); }
  Result<bool> boolean(Value x) const { return read_bool(std::move(x)); }
  Result<std::uint64_t> u64(Value x) const { return read_u64(std::move(x)); }
  Result<std::uint64_t> usize(Value x) const { return read_usize(std::move(x)); }
  Result<std::uint32_t> u32(Value x) const { return read_u32(std::move(x)); }
  Result<manifest::RawValue> raw(Value x) const { return read_raw_value(std::move(x), path); }
  template <class E>
  Result<E> enumeration(Value x) const {
    return read_enum<E>(std::move(x), path);
  }
  template <class T, class F>
  Result<std::vector<T>> list(Value&& x, F&& element) const {
    return read_list<T>(std::move(x), element);
  }
  template <class T, class F>
  Result<std::map<std::string, T>> map(Value&& x, F&& entry) const {
    return read_map<T>(std::move(x), path, entry);
  }
  template <class R, class F>
  Result<R> record(Value x, const RecordKeys& keys, F&& field) const {
    return read_record<R>(std::move(x), keys, path, [&](std::size_t i, Value&& v, R& r) {
      return field(i, std::move(v), r);
    });
  }
};

template <class T>
ReadResult<T> read_tree(Value v, ReadPath p) {
  return manifest::fields::read_as<T>(TreeSource{p}, std::move(v));
}

}  // namespace

ReadResult<manifest::Adapter> read_adapter(Value v, ReadPath p) {
  return read_tree<manifest::Adapter>(std::move(v), p);
}
ReadResult<manifest::SessionRole> read_session_role(Value v, ReadPath p) {
  return read_tree<manifest::SessionRole>(std::move(v), p);
}
ReadResult<manifest::Session> read_session(Value v, ReadPath p) {
  return read_tree<manifest::Session>(std::move(v), p);
}
ReadResult<manifest::EnvVar> read_env_var(Value v, ReadPath p) { return read_tree<manifest::EnvVar>(std::move(v), p); }
ReadResult<std::map<std::string, manifest::EnvVar>> read_env(Value v, ReadPath p) {
  return read_tree<std::map<std::string, manifest::EnvVar>>(std::move(v), p);
}
ReadResult<manifest::Hook> read_hook(Value v, ReadPath p) { return read_tree<manifest::Hook>(std::move(v), p); }
ReadResult<std::map<std::string, manifest::Hook>> read_hooks(Value v, ReadPath p) {
  return read_tree<std::map<std::string, manifest::Hook>>(std::move(v), p);
}
ReadResult<manifest::Hint> read_hint(Value v, ReadPath p) { return read_tree<manifest::Hint>(std::move(v), p); }
ReadResult<std::vector<manifest::Hint>> read_hints(Value v, ReadPath p) {
  return read_tree<std::vector<manifest::Hint>>(std::move(v), p);
}
ReadResult<manifest::Identity> read_identity(Value v, ReadPath p) {
  return read_tree<manifest::Identity>(std::move(v), p);
}
ReadResult<manifest::History> read_history(Value v, ReadPath p) {
  return read_tree<manifest::History>(std::move(v), p);
}
ReadResult<manifest::Digest> read_digest(Value v, ReadPath p) { return read_tree<manifest::Digest>(std::move(v), p); }
ReadResult<manifest::Inject> read_inject(Value v, ReadPath p) { return read_tree<manifest::Inject>(std::move(v), p); }
ReadResult<manifest::NowSignalSpec> read_now_signal_spec(Value v, ReadPath p) {
  return read_tree<manifest::NowSignalSpec>(std::move(v), p);
}
ReadResult<manifest::Io> read_io(Value v, ReadPath p) { return read_tree<manifest::Io>(std::move(v), p); }
ReadResult<manifest::IdleTranslationBinary> read_idle_translation_binary(Value v, ReadPath p) {
  return read_tree<manifest::IdleTranslationBinary>(std::move(v), p);
}
ReadResult<manifest::Service> read_service(Value v, ReadPath p) {
  return read_tree<manifest::Service>(std::move(v), p);
}
ReadResult<manifest::UpdatePost> read_update_post(Value v, ReadPath p) {
  return read_tree<manifest::UpdatePost>(std::move(v), p);
}
ReadResult<manifest::Update> read_update(Value v, ReadPath p) { return read_tree<manifest::Update>(std::move(v), p); }
ReadResult<manifest::ShellCapability> read_shell_capability(Value v, ReadPath p) {
  return read_tree<manifest::ShellCapability>(std::move(v), p);
}
ReadResult<std::map<std::string, manifest::ShellCapability>> read_capabilities(Value v, ReadPath p) {
  return read_tree<std::map<std::string, manifest::ShellCapability>>(std::move(v), p);
}
ReadResult<manifest::Sensory> read_sensory(Value v, ReadPath p) {
  return read_tree<manifest::Sensory>(std::move(v), p);
}
ReadResult<manifest::Drive> read_drive(Value v, ReadPath p) { return read_tree<manifest::Drive>(std::move(v), p); }
ReadResult<manifest::Tunnel> read_tunnel(Value v, ReadPath p) { return read_tree<manifest::Tunnel>(std::move(v), p); }
ReadResult<manifest::Shell> read_shell(Value v, ReadPath p) { return read_tree<manifest::Shell>(std::move(v), p); }

ReadResult<std::map<std::string, manifest::RawValue>> read_profiles(Value v, ReadPath p) {
  return read_tree<std::map<std::string, manifest::RawValue>>(std::move(v), p);
}

ReadResult<manifest::RawTable> read_strings(Value v, ReadPath p) { return read_profiles(std::move(v), p); }

ReadResult<manifest::Manifest> read_manifest(Value root, ReadPath p) {
  return read_tree<manifest::Manifest>(std::move(root), p);
}

}  // namespace qel::runtime::manifest_toml

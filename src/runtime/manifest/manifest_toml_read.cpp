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
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::manifest_toml {

using manifest::RecordKeys;
using toml_tree::Kind;
using toml_tree::Value;

std::string ReadError::text() const {
  std::string out = message;
  out.push_back('\n');
  if (!path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out.push_back('.');
      out += path[i];
    }
    out += "`\n";
  }
  return out;
}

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

// Stores a successful result, or hands back the error.
template <class T>
Fail into(T& dst, ReadResult<T>&& r) {
  if (!r) return std::move(r.error());
  dst = std::move(*r);
  return std::nullopt;
}

template <class T>
Fail into(std::optional<T>& dst, ReadResult<T>&& r) {
  if (!r) return std::move(r.error());
  dst = std::move(*r);
  return std::nullopt;
}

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
ReadResult<std::vector<T>> read_list(Value v, F&& element) {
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

ReadResult<std::vector<std::string>> read_string_list(Value v) {
  return read_list<std::string>(std::move(v), [](Value e) { return read_string(std::move(e)); });
}

template <class T, class F>
ReadResult<std::map<std::string, T>> read_map(Value v, ReadPath p, F&& entry) {
  if (v.kind() != Kind::Table) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  for (auto [key, val] : toml_tree::entries(v.as_table(), order_of(p))) {
    ReadResult<T> r = entry(std::move(*val), p);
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

ReadResult<std::map<std::string, manifest::RawValue>> read_profiles(Value v, ReadPath p) {
  return read_map<manifest::RawValue>(std::move(v), p,
                                      [](Value e, ReadPath q) { return read_raw_value(std::move(e), q); });
}

ReadResult<manifest::RawTable> read_strings(Value v, ReadPath p) { return read_profiles(std::move(v), p); }

// ---------------------------------------------------------------------------------
// Tables of the manifest.

ReadResult<manifest::Adapter> read_adapter(Value v, ReadPath p) {
  return read_record<manifest::Adapter>(std::move(v), manifest::adapter_keys, p,
                                        [p](std::size_t i, Value&& x, manifest::Adapter& r) -> Fail {
    switch (i) {
      case 0: return into(r.name, read_string(std::move(x)));
      case 1: return into(r.kind, read_enum<manifest::AdapterKind>(std::move(x), p));
      case 2: return into(r.version, read_string(std::move(x)));
      case 3: return into(r.min_qel_core_version, read_string(std::move(x)));
      case 4: return into(r.hostable_types, read_string_list(std::move(x)));
      case 5: return into(r.shortcut_basename, read_string(std::move(x)));
      case 6: return into(r.web_short_path, read_string(std::move(x)));
      case 7: return into(r.docs_dir, read_string(std::move(x)));
      case 8: return into(r.host_binaries, read_string_list(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::SessionRole> read_session_role(Value v, ReadPath p) {
  return read_record<manifest::SessionRole>(std::move(v), manifest::session_role_keys, p,
                                            [](std::size_t i, Value&& x, manifest::SessionRole& r) -> Fail {
    switch (i) {
      case 0: return into(r.command, read_string(std::move(x)));
      case 1: return into(r.cwd, read_string(std::move(x)));
      case 2: return into(r.recursion_guard_env, read_string(std::move(x)));
      case 3: return into(r.detach, read_bool(std::move(x)));
      case 4: return into(r.env_remove, read_string_list(std::move(x)));
      case 5: return into(r.keys, read_string_list(std::move(x)));
      case 6: return into(r.invocation_budget_secs, read_u64(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::Session> read_session(Value v, ReadPath p) {
  static constexpr std::array roles{&manifest::Session::self,          &manifest::Session::resume,
                                    &manifest::Session::psyche_init,   &manifest::Session::psyche_resume,
                                    &manifest::Session::echo_commune,  &manifest::Session::signoff,
                                    &manifest::Session::notif};
  return read_record<manifest::Session>(std::move(v), manifest::session_keys, p,
                                        [p](std::size_t i, Value&& x, manifest::Session& r) -> Fail {
    if (i == 0) return into(r.commune_dir, read_string(std::move(x)));
    if (i == 1) return into(r.signoff_dir, read_string(std::move(x)));
    return into(r.*roles[i - 2], read_session_role(std::move(x), p));
  });
}

ReadResult<manifest::EnvVar> read_env_var(Value v, ReadPath p) {
  return read_record<manifest::EnvVar>(std::move(v), manifest::env_var_keys, p,
                                       [p](std::size_t i, Value&& x, manifest::EnvVar& r) -> Fail {
    switch (i) {
      case 0: return into(r.direction, read_enum<manifest::EnvDirection>(std::move(x), p));
      case 1: return into(r.value, read_string(std::move(x)));
      case 2: return into(r.channel, read_string(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<std::map<std::string, manifest::EnvVar>> read_env(Value v, ReadPath p) {
  return read_map<manifest::EnvVar>(std::move(v), p, [](Value e, ReadPath q) { return read_env_var(std::move(e), q); });
}

ReadResult<manifest::Hook> read_hook(Value v, ReadPath p) {
  return read_record<manifest::Hook>(std::move(v), manifest::hook_keys, p,
                                     [](std::size_t i, Value&& x, manifest::Hook& r) -> Fail {
    switch (i) {
      case 0: return into(r.fires, read_string(std::move(x)));
      case 1: return into(r.reads, read_string_list(std::move(x)));
      case 2: return into(r.can_inject, read_bool(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<std::map<std::string, manifest::Hook>> read_hooks(Value v, ReadPath p) {
  return read_map<manifest::Hook>(std::move(v), p, [](Value e, ReadPath q) { return read_hook(std::move(e), q); });
}

ReadResult<manifest::Hint> read_hint(Value v, ReadPath p) {
  return read_record<manifest::Hint>(std::move(v), manifest::hint_keys, p,
                                     [](std::size_t i, Value&& x, manifest::Hint& r) -> Fail {
    switch (i) {
      case 0: return into(r.keywords, read_string_list(std::move(x)));
      case 1: return into(r.text, read_string(std::move(x)));
      case 2: return into(r.regex, read_bool(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<std::vector<manifest::Hint>> read_hints(Value v, ReadPath p) {
  return read_list<manifest::Hint>(std::move(v), [p](Value e) { return read_hint(std::move(e), p); });
}

ReadResult<manifest::Identity> read_identity(Value v, ReadPath p) {
  return read_record<manifest::Identity>(std::move(v), manifest::identity_keys, p,
                                         [p](std::size_t i, Value&& x, manifest::Identity& r) -> Fail {
    if (i == 0) return into(r.session_id_source, read_enum<manifest::SessionIdSource>(std::move(x), p));
    return into(r.parent_ancestor_name, read_string(std::move(x)));
  });
}

ReadResult<manifest::History> read_history(Value v, ReadPath p) {
  return read_record<manifest::History>(std::move(v), manifest::history_keys, p,
                                        [p](std::size_t i, Value&& x, manifest::History& r) -> Fail {
    switch (i) {
      case 0: return into(r.strategy, read_enum<manifest::HistoryStrategy>(std::move(x), p));
      case 1: return into(r.fetcher, read_string(std::move(x)));
      case 2: return into(r.locate_template, read_string(std::move(x)));
      case 3: return into(r.normalize_command, read_string(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::Digest> read_digest(Value v, ReadPath p) {
  return read_record<manifest::Digest>(std::move(v), manifest::digest_keys, p,
                                       [p](std::size_t i, Value&& x, manifest::Digest& r) -> Fail {
    switch (i) {
      case 0: return into(r.strategy, read_enum<manifest::DigestStrategy>(std::move(x), p));
      case 1: return into(r.extractor, read_string(std::move(x)));
      case 2: return into(r.source, read_string(std::move(x)));
      case 3: return into(r.window_turns, read_usize(std::move(x)));
      case 4: return into(r.arg_truncation, read_usize(std::move(x)));
      case 5: return into(r.sprint_collapse, read_bool(std::move(x)));
    }
    return std::nullopt;
  });
}

namespace {

ReadResult<std::vector<manifest::InjectMethod>> read_inject_methods(Value v, ReadPath p) {
  return read_list<manifest::InjectMethod>(std::move(v), [p](Value e) {
    return read_enum<manifest::InjectMethod>(std::move(e), p);
  });
}

}  // namespace

ReadResult<manifest::Inject> read_inject(Value v, ReadPath p) {
  return read_record<manifest::Inject>(std::move(v), manifest::inject_keys, p,
                                       [p](std::size_t i, Value&& x, manifest::Inject& r) -> Fail {
    if (i == 0) return into(r.activity, read_inject_methods(std::move(x), p));
    return into(r.idle, read_inject_methods(std::move(x), p));
  });
}

ReadResult<manifest::NowSignalSpec> read_now_signal_spec(Value v, ReadPath p) {
  return read_record<manifest::NowSignalSpec>(std::move(v), manifest::now_signal_spec_keys, p,
                                              [](std::size_t i, Value&& x, manifest::NowSignalSpec& r) -> Fail {
    switch (i) {
      case 0: return into(r.only, read_string_list(std::move(x)));
      case 1: return into(r.without, read_string_list(std::move(x)));
      case 2: return into(r.max_lines, read_usize(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::Io> read_io(Value v, ReadPath p) {
  return read_record<manifest::Io>(std::move(v), manifest::io_keys, p,
                                   [p](std::size_t i, Value&& x, manifest::Io& r) -> Fail {
    switch (i) {
      case 0: return into(r.compliance, read_bool(std::move(x)));
      case 1: return into(r.shortform, read_bool(std::move(x)));
      case 2: return into(r.now_signal, read_now_signal_spec(std::move(x), p));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::IdleTranslationBinary> read_idle_translation_binary(Value v, ReadPath p) {
  return read_record<manifest::IdleTranslationBinary>(
      std::move(v), manifest::idle_translation_binary_keys, p,
      [](std::size_t i, Value&& x, manifest::IdleTranslationBinary& r) -> Fail {
        if (i == 0) return into(r.command, read_string(std::move(x)));
        return into(r.path, read_string(std::move(x)));
      });
}

ReadResult<manifest::Service> read_service(Value v, ReadPath p) {
  return read_record<manifest::Service>(std::move(v), manifest::service_keys, p,
                                        [p](std::size_t i, Value&& x, manifest::Service& r) -> Fail {
    switch (i) {
      case 0: return into(r.command, read_string(std::move(x)));
      case 1: return into(r.start, read_enum<manifest::ServiceStart>(std::move(x), p));
      case 2: return into(r.stop_grace_ms, read_u64(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::UpdatePost> read_update_post(Value v, ReadPath p) {
  return read_record<manifest::UpdatePost>(std::move(v), manifest::update_post_keys, p,
                                           [](std::size_t i, Value&& x, manifest::UpdatePost& r) -> Fail {
    if (i == 0) return into(r.command, read_string(std::move(x)));
    return into(r.self_verifies, read_bool(std::move(x)));
  });
}

ReadResult<manifest::Update> read_update(Value v, ReadPath p) {
  return read_record<manifest::Update>(std::move(v), manifest::update_keys, p,
                                       [p](std::size_t i, Value&& x, manifest::Update& r) -> Fail {
    switch (i) {
      case 0: return into(r.avenue, read_enum<manifest::UpdateAvenue>(std::move(x), p));
      case 1: return into(r.command, read_string(std::move(x)));
      case 2: return into(r.repo, read_string(std::move(x)));
      case 3: return into(r.path_regex, read_string(std::move(x)));
      case 4: return into(r.asset, read_string(std::move(x)));
      case 5: return into(r.signing_key, read_string(std::move(x)));
      case 6: return into(r.self_verifies, read_bool(std::move(x)));
      case 7: return into(r.uninstall, read_string(std::move(x)));
      case 8: return into(r.message, read_string(std::move(x)));
      case 9: return into(r.post, read_update_post(std::move(x), p));
      case 10: return into(r.transport, read_enum<manifest::Transport>(std::move(x), p));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::ShellCapability> read_shell_capability(Value v, ReadPath p) {
  return read_record<manifest::ShellCapability>(std::move(v), manifest::shell_capability_keys, p,
                                                [p](std::size_t i, Value&& x, manifest::ShellCapability& r) -> Fail {
    switch (i) {
      case 0: return into(r.args, read_string_list(std::move(x)));
      case 1: return into(r.require_approval, read_enum<manifest::ShellApproval>(std::move(x), p));
      case 2: return into(r.class_key, read_string(std::move(x)));
    }
    return std::nullopt;
  });
}

ReadResult<std::map<std::string, manifest::ShellCapability>> read_capabilities(Value v, ReadPath p) {
  return read_map<manifest::ShellCapability>(std::move(v), p,
                                             [](Value e, ReadPath q) { return read_shell_capability(std::move(e), q); });
}

ReadResult<manifest::Sensory> read_sensory(Value v, ReadPath p) {
  return read_record<manifest::Sensory>(std::move(v), manifest::sensory_keys, p,
                                        [](std::size_t, Value&& x, manifest::Sensory& r) -> Fail {
    return into(r.types, read_string_list(std::move(x)));
  });
}

ReadResult<manifest::Drive> read_drive(Value v, ReadPath p) {
  return read_record<manifest::Drive>(std::move(v), manifest::drive_keys, p,
                                      [](std::size_t, Value&& x, manifest::Drive& r) -> Fail {
    return into(r.types, read_string_list(std::move(x)));
  });
}

ReadResult<manifest::Tunnel> read_tunnel(Value v, ReadPath p) {
  return read_record<manifest::Tunnel>(std::move(v), manifest::tunnel_keys, p,
                                       [](std::size_t i, Value&& x, manifest::Tunnel& r) -> Fail {
    if (i == 0) return into(r.enable, read_bool(std::move(x)));
    return into(r.protocol, read_string(std::move(x)));
  });
}

ReadResult<manifest::Shell> read_shell(Value v, ReadPath p) {
  return read_record<manifest::Shell>(std::move(v), manifest::shell_keys, p,
                                      [p](std::size_t i, Value&& x, manifest::Shell& r) -> Fail {
    switch (i) {
      case 0: return into(r.spawn, read_string(std::move(x)));
      case 1: return into(r.ephemeral, read_bool(std::move(x)));
      case 2: return into(r.broadcast, read_enum<manifest::Broadcast>(std::move(x), p));
      case 3: return into(r.command_receipt, read_enum<manifest::CommandReceipt>(std::move(x), p));
      case 4: return into(r.pre_close, read_string(std::move(x)));
      case 5: return into(r.close_timeout_ms, read_u64(std::move(x)));
      case 6: return into(r.persistent, read_bool(std::move(x)));
      case 7: return into(r.wake_command, read_string(std::move(x)));
      case 8: return into(r.can_shutdown, read_bool(std::move(x)));
      case 9: return into(r.require_approval, read_enum<manifest::ShellApproval>(std::move(x), p));
      case 10: return into(r.max_instances_per_owner, read_u32(std::move(x)));
      case 11: return into(r.over_cap, read_enum<manifest::OverCap>(std::move(x), p));
      case 12: return into(r.capabilities, read_capabilities(std::move(x), p));
      case 13: return into(r.sensory, read_sensory(std::move(x), p));
      case 14: return into(r.drive, read_drive(std::move(x), p));
      case 15: return into(r.tunnel, read_tunnel(std::move(x), p));
    }
    return std::nullopt;
  });
}

ReadResult<manifest::Manifest> read_manifest(Value root, ReadPath p) {
  return read_record<manifest::Manifest>(std::move(root), manifest::manifest_keys, p,
                                         [p](std::size_t i, Value&& x, manifest::Manifest& m) -> Fail {
    switch (i) {
      case 0: return into(m.adapter, read_adapter(std::move(x), p));
      case 1: return into(m.hooks, read_hooks(std::move(x), p));
      case 2: return into(m.session, read_session(std::move(x), p));
      case 3: return into(m.env, read_env(std::move(x), p));
      case 4: return into(m.history, read_history(std::move(x), p));
      case 5: return into(m.digest, read_digest(std::move(x), p));
      case 6: return into(m.inject, read_inject(std::move(x), p));
      case 7: return into(m.io, read_io(std::move(x), p));
      case 8: return into(m.message_idle_translation_binary, read_idle_translation_binary(std::move(x), p));
      case 9: return into(m.service, read_service(std::move(x), p));
      case 10: return into(m.identity, read_identity(std::move(x), p));
      case 11: return into(m.update, read_update(std::move(x), p));
      case 12: return into(m.shell, read_shell(std::move(x), p));
      case 13: return into(m.profiles, read_profiles(std::move(x), p));
      case 14: return into(m.strings, read_strings(std::move(x), p));
      case 15: return into(m.hints, read_hints(std::move(x), p));
    }
    return std::nullopt;
  });
}

}  // namespace qel::runtime::manifest_toml

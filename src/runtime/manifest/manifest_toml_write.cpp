// Writing the manifest to a TOML value tree. Every key the readers require is always
// written, and every key left out reads back as the value that made the writer leave
// it out, so a written tree reads back as the same manifest.
#include <cmath>
#include <limits>

#include "runtime/manifest/manifest_fields.hpp"
#include "runtime/manifest/manifest_toml.hpp"

namespace qel::runtime::manifest_toml {

using toml_tree::Table;
using toml_tree::Value;

namespace {

std::unexpected<WriteError> too_large() { return std::unexpected(WriteError{"u64 value was too large"}); }

// TOML integers are signed 64-bit: larger unsigned values cannot be written.
WriteResult<Value> u64_value(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return too_large();
  return Value(static_cast<std::int64_t>(v));
}

template <class E>
Value enum_value(E e) {
  return Value(std::string(manifest::enum_name(e)));
}

template <class T>
WriteResult<Value> value_of(const T& v);

template <manifest::fields::Record R>
WriteResult<Table> record_table(const R& rec) {
  static const R fresh{};
  Table t;
  std::optional<WriteError> err;
  manifest::fields::each_field<R>([&](const auto& f) {
    const auto& v = rec.*f.member;
    if constexpr (manifest::fields::is_optional<std::remove_cvref_t<decltype(v)>>::value) {
      if (!v) return true;
    }
    if (f.write == manifest::fields::Write::SkipDefault && v == fresh.*f.member) return true;
    WriteResult<Value> x = value_of(v);
    if (!x) {
      err = std::move(x.error());
      return false;
    }
    t.emplace(std::string(f.key), std::move(*x));
    return true;
  });
  if (err) return std::unexpected(std::move(*err));
  return t;
}

template <class T>
WriteResult<Value> value_of(const T& v) {
  using manifest::fields::is_map;
  using manifest::fields::is_optional;
  using manifest::fields::is_vector;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return u64_value(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return enum_value(v);
  } else if constexpr (is_optional<T>::value) {
    return value_of(*v);  // absent values are left out by record_table
  } else if constexpr (std::is_same_v<T, manifest::RawTable>) {
    return Value(copy_raw_table(v));
  } else if constexpr (is_vector<T>::value) {
    toml_tree::Array a;
    a.reserve(v.size());
    for (const auto& e : v) {
      WriteResult<Value> x = value_of(e);
      if (!x) return x;
      a.push_back(std::move(*x));
    }
    return Value(std::move(a));
  } else if constexpr (is_map<T>::value) {
    Table out;
    for (const auto& [name, e] : v) {
      WriteResult<Value> x = value_of(e);
      if (!x) return x;
      out.emplace(name, std::move(*x));
    }
    return Value(std::move(out));
  } else {
    WriteResult<Table> t = record_table(v);
    if (!t) return std::unexpected(std::move(t.error()));
    return Value(std::move(*t));
  }
}

}  // namespace

Value copy_raw_value(const manifest::RawValue& v) {
  switch (v.kind()) {
    case toml_tree::Kind::Datetime: {
      Table marker;
      marker.emplace(std::string(datetime_marker_key), Value(toml_tree::datetime_text(v.as_datetime())));
      return Value(std::move(marker));
    }
    case toml_tree::Kind::Float:
      if (std::isnan(v.as_float())) return Value(std::numeric_limits<double>::quiet_NaN());
      return Value(v.as_float());
    case toml_tree::Kind::Array: {
      toml_tree::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(copy_raw_value(e));
      return Value(std::move(a));
    }
    case toml_tree::Kind::Table:
      return Value(copy_raw_table(v.as_table()));
    default: {
      Value copy = v;
      copy.set_text_order(0);
      return copy;
    }
  }
}

Table copy_raw_table(const manifest::RawTable& t) {
  Table out;
  for (const auto& [k, v] : t) out.emplace(k, copy_raw_value(v));
  return out;
}

WriteResult<Table> write_adapter(const manifest::Adapter& r) { return record_table(r); }
WriteResult<Table> write_session_role(const manifest::SessionRole& r) { return record_table(r); }
WriteResult<Table> write_session(const manifest::Session& r) { return record_table(r); }
WriteResult<Table> write_env_var(const manifest::EnvVar& r) { return record_table(r); }
WriteResult<Table> write_hook(const manifest::Hook& r) { return record_table(r); }
WriteResult<Table> write_history(const manifest::History& r) { return record_table(r); }
WriteResult<Table> write_digest(const manifest::Digest& r) { return record_table(r); }
WriteResult<Table> write_inject(const manifest::Inject& r) { return record_table(r); }
WriteResult<Table> write_now_signal_spec(const manifest::NowSignalSpec& r) { return record_table(r); }
WriteResult<Table> write_io(const manifest::Io& r) { return record_table(r); }
WriteResult<Table> write_idle_translation_binary(const manifest::IdleTranslationBinary& r) { return record_table(r); }
WriteResult<Table> write_service(const manifest::Service& r) { return record_table(r); }
WriteResult<Table> write_identity(const manifest::Identity& r) { return record_table(r); }
WriteResult<Table> write_update_post(const manifest::UpdatePost& r) { return record_table(r); }
WriteResult<Table> write_update(const manifest::Update& r) { return record_table(r); }
WriteResult<Table> write_shell_capability(const manifest::ShellCapability& r) { return record_table(r); }
WriteResult<Table> write_surface_types(const std::vector<std::string>& types) {
  return record_table(manifest::Sensory{types});
}
WriteResult<Table> write_tunnel(const manifest::Tunnel& r) { return record_table(r); }
WriteResult<Table> write_shell(const manifest::Shell& r) { return record_table(r); }
WriteResult<Table> write_hint(const manifest::Hint& r) { return record_table(r); }
WriteResult<Table> write_manifest(const manifest::Manifest& m) { return record_table(m); }

}  // namespace qel::runtime::manifest_toml

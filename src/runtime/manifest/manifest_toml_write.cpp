// Writing the manifest to a TOML value tree. Every key the readers require is always
// written, and every key left out reads back as the value that made the writer leave
// it out, so a written tree reads back as the same manifest.
#include <cmath>
#include <limits>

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

Value string_array(const std::vector<std::string>& items) {
  toml_tree::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

template <class E>
Value enum_value(E e) {
  return Value(std::string(manifest::enum_name(e)));
}

void put_opt(Table& t, std::string_view key, const std::optional<std::string>& v) {
  if (v) t.insert_or_assign(std::string(key), Value(*v));
}

void put_list(Table& t, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) t.insert_or_assign(std::string(key), string_array(v));
}

std::optional<WriteError> put_u64(Table& t, std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  auto x = u64_value(*v);
  if (!x) return x.error();
  t.insert_or_assign(std::string(key), std::move(*x));
  return std::nullopt;
}

template <class T, class F>
std::optional<WriteError> put_record(Table& t, std::string_view key, const T& rec, F&& writer) {
  WriteResult<Table> r = writer(rec);
  if (!r) return r.error();
  t.insert_or_assign(std::string(key), Value(std::move(*r)));
  return std::nullopt;
}

template <class T, class F>
std::optional<WriteError> put_record_map(Table& t, std::string_view key, const std::map<std::string, T>& m,
                                         F&& writer) {
  if (m.empty()) return std::nullopt;
  Table out;
  for (const auto& [name, rec] : m) {
    WriteResult<Table> r = writer(rec);
    if (!r) return r.error();
    out.emplace(name, Value(std::move(*r)));
  }
  t.insert_or_assign(std::string(key), Value(std::move(out)));
  return std::nullopt;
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

WriteResult<Table> write_adapter(const manifest::Adapter& r) {
  Table t;
  t.emplace("name", Value(r.name));
  t.emplace("kind", enum_value(r.kind));
  t.emplace("version", Value(r.version));
  t.emplace("min_qel_core_version", Value(r.min_qel_core_version));
  put_list(t, "hostable_types", r.hostable_types);
  put_opt(t, "shortcut_basename", r.shortcut_basename);
  put_opt(t, "web_short_path", r.web_short_path);
  put_opt(t, "docs_dir", r.docs_dir);
  put_list(t, "host_binaries", r.host_binaries);
  return t;
}

WriteResult<Table> write_session_role(const manifest::SessionRole& r) {
  Table t;
  t.emplace("command", Value(r.command));
  put_opt(t, "cwd", r.cwd);
  put_opt(t, "recursion_guard_env", r.recursion_guard_env);
  t.emplace("detach", Value(r.detach));
  put_list(t, "env_remove", r.env_remove);
  put_list(t, "keys", r.keys);
  if (auto e = put_u64(t, "invocation_budget_secs", r.invocation_budget_secs)) return std::unexpected(*e);
  return t;
}

WriteResult<Table> write_session(const manifest::Session& r) {
  Table t;
  put_opt(t, "commune_dir", r.commune_dir);
  put_opt(t, "signoff_dir", r.signoff_dir);
  for (const auto& [name, role] : manifest::declared_session_roles(r)) {
    if (auto e = put_record(t, name, *role, write_session_role)) return std::unexpected(*e);
  }
  return t;
}

WriteResult<Table> write_env_var(const manifest::EnvVar& r) {
  Table t;
  t.emplace("direction", enum_value(r.direction));
  put_opt(t, "value", r.value);
  put_opt(t, "channel", r.channel);
  return t;
}

WriteResult<Table> write_hook(const manifest::Hook& r) {
  Table t;
  t.emplace("fires", Value(r.fires));
  put_list(t, "reads", r.reads);
  t.emplace("can_inject", Value(r.can_inject));
  return t;
}

WriteResult<Table> write_history(const manifest::History& r) {
  Table t;
  t.emplace("strategy", enum_value(r.strategy));
  put_opt(t, "fetcher", r.fetcher);
  put_opt(t, "locate_template", r.locate_template);
  put_opt(t, "normalize_command", r.normalize_command);
  return t;
}

WriteResult<Table> write_digest(const manifest::Digest& r) {
  Table t;
  t.emplace("strategy", enum_value(r.strategy));
  t.emplace("extractor", Value(r.extractor));
  put_opt(t, "source", r.source);
  if (auto e = put_u64(t, "window_turns", r.window_turns)) return std::unexpected(*e);
  if (auto e = put_u64(t, "arg_truncation", r.arg_truncation)) return std::unexpected(*e);
  if (r.sprint_collapse) t.emplace("sprint_collapse", Value(*r.sprint_collapse));
  return t;
}

WriteResult<Table> write_inject(const manifest::Inject& r) {
  Table t;
  auto methods = [](const std::vector<manifest::InjectMethod>& ms) {
    toml_tree::Array a;
    a.reserve(ms.size());
    for (auto m : ms) a.push_back(enum_value(m));
    return Value(std::move(a));
  };
  if (!r.activity.empty()) t.emplace("activity", methods(r.activity));
  if (!r.idle.empty()) t.emplace("idle", methods(r.idle));
  return t;
}

WriteResult<Table> write_now_signal_spec(const manifest::NowSignalSpec& r) {
  Table t;
  put_list(t, "only", r.only);
  put_list(t, "without", r.without);
  if (auto e = put_u64(t, "max_lines", r.max_lines)) return std::unexpected(*e);
  return t;
}

WriteResult<Table> write_io(const manifest::Io& r) {
  Table t;
  t.emplace("compliance", Value(r.compliance));
  if (r.shortform) t.emplace("shortform", Value(*r.shortform));
  if (r.now_signal) {
    if (auto e = put_record(t, "now_signal", *r.now_signal, write_now_signal_spec)) return std::unexpected(*e);
  }
  return t;
}

WriteResult<Table> write_idle_translation_binary(const manifest::IdleTranslationBinary& r) {
  Table t;
  put_opt(t, "command", r.command);
  put_opt(t, "path", r.path);
  return t;
}

WriteResult<Table> write_service(const manifest::Service& r) {
  Table t;
  t.emplace("command", Value(r.command));
  t.emplace("start", enum_value(r.start));
  auto grace = u64_value(r.stop_grace_ms);
  if (!grace) return std::unexpected(grace.error());
  t.emplace("stop_grace_ms", std::move(*grace));
  return t;
}

WriteResult<Table> write_identity(const manifest::Identity& r) {
  Table t;
  t.emplace("session_id_source", enum_value(r.session_id_source));
  put_opt(t, "parent_ancestor_name", r.parent_ancestor_name);
  return t;
}

WriteResult<Table> write_update_post(const manifest::UpdatePost& r) {
  Table t;
  t.emplace("command", Value(r.command));
  t.emplace("self_verifies", Value(r.self_verifies));
  return t;
}

WriteResult<Table> write_update(const manifest::Update& r) {
  Table t;
  t.emplace("avenue", enum_value(r.avenue));
  put_opt(t, "command", r.command);
  put_opt(t, "repo", r.repo);
  put_opt(t, "path_regex", r.path_regex);
  put_opt(t, "asset", r.asset);
  put_opt(t, "signing_key", r.signing_key);
  t.emplace("self_verifies", Value(r.self_verifies));
  put_opt(t, "uninstall", r.uninstall);
  put_opt(t, "message", r.message);
  if (r.post) {
    if (auto e = put_record(t, "post", *r.post, write_update_post)) return std::unexpected(*e);
  }
  if (r.transport != manifest::Transport::Auto) t.emplace("transport", enum_value(r.transport));
  return t;
}

WriteResult<Table> write_shell_capability(const manifest::ShellCapability& r) {
  Table t;
  put_list(t, "args", r.args);
  if (r.require_approval != manifest::ShellApproval::None) {
    t.emplace("require_approval", enum_value(r.require_approval));
  }
  put_opt(t, "class_key", r.class_key);
  return t;
}

WriteResult<Table> write_surface_types(const std::vector<std::string>& types) {
  Table t;
  put_list(t, "types", types);
  return t;
}

WriteResult<Table> write_tunnel(const manifest::Tunnel& r) {
  Table t;
  t.emplace("enable", Value(r.enable));
  put_opt(t, "protocol", r.protocol);
  return t;
}

WriteResult<Table> write_shell(const manifest::Shell& r) {
  Table t;
  t.emplace("spawn", Value(r.spawn));
  t.emplace("ephemeral", Value(r.ephemeral));
  if (r.broadcast) t.emplace("broadcast", enum_value(*r.broadcast));
  if (r.command_receipt) t.emplace("command_receipt", enum_value(*r.command_receipt));
  put_opt(t, "pre_close", r.pre_close);
  if (auto e = put_u64(t, "close_timeout_ms", r.close_timeout_ms)) return std::unexpected(*e);
  t.emplace("persistent", Value(r.persistent));
  put_opt(t, "wake_command", r.wake_command);
  t.emplace("can_shutdown", Value(r.can_shutdown));
  if (r.require_approval != manifest::ShellApproval::None) {
    t.emplace("require_approval", enum_value(r.require_approval));
  }
  if (r.max_instances_per_owner) {
    t.emplace("max_instances_per_owner", Value(static_cast<std::int64_t>(*r.max_instances_per_owner)));
  }
  if (r.over_cap != manifest::OverCap::Reject) t.emplace("over_cap", enum_value(r.over_cap));
  if (auto e = put_record_map(t, "capabilities", r.capabilities, write_shell_capability)) return std::unexpected(*e);
  if (!r.sensory.types.empty()) t.emplace("sensory", Value(*write_surface_types(r.sensory.types)));
  if (!r.drive.types.empty()) t.emplace("drive", Value(*write_surface_types(r.drive.types)));
  if (r.tunnel.enable || r.tunnel.protocol) t.emplace("tunnel", Value(*write_tunnel(r.tunnel)));
  return t;
}

WriteResult<Table> write_hint(const manifest::Hint& r) {
  Table t;
  put_list(t, "keywords", r.keywords);
  t.emplace("text", Value(r.text));
  t.emplace("regex", Value(r.regex));
  return t;
}

WriteResult<Table> write_manifest(const manifest::Manifest& m) {
  Table t;
  if (auto e = put_record(t, "adapter", m.adapter, write_adapter)) return std::unexpected(*e);
  if (auto e = put_record_map(t, "hooks", m.hooks, write_hook)) return std::unexpected(*e);
  if (!m.session.empty()) {
    if (auto e = put_record(t, "session", m.session, write_session)) return std::unexpected(*e);
  }
  if (auto e = put_record_map(t, "env", m.env, write_env_var)) return std::unexpected(*e);
  auto optional_record = [&t](std::string_view key, const auto& opt, auto writer) -> std::optional<WriteError> {
    if (!opt) return std::nullopt;
    return put_record(t, key, *opt, writer);
  };
  if (auto e = optional_record("history", m.history, write_history)) return std::unexpected(*e);
  if (auto e = optional_record("digest", m.digest, write_digest)) return std::unexpected(*e);
  if (auto e = optional_record("inject", m.inject, write_inject)) return std::unexpected(*e);
  if (auto e = optional_record("io", m.io, write_io)) return std::unexpected(*e);
  if (auto e = optional_record("message-idle-translation-binary", m.message_idle_translation_binary,
                               write_idle_translation_binary)) {
    return std::unexpected(*e);
  }
  if (auto e = optional_record("service", m.service, write_service)) return std::unexpected(*e);
  if (auto e = optional_record("identity", m.identity, write_identity)) return std::unexpected(*e);
  if (auto e = optional_record("update", m.update, write_update)) return std::unexpected(*e);
  if (auto e = optional_record("shell", m.shell, write_shell)) return std::unexpected(*e);
  if (!m.profiles.empty()) {
    Table profiles;
    for (const auto& [name, raw] : m.profiles) profiles.emplace(name, copy_raw_value(raw));
    t.emplace("profiles", Value(std::move(profiles)));
  }
  if (!m.strings.empty()) t.emplace("strings", Value(copy_raw_table(m.strings)));
  if (!m.hints.empty()) {
    toml_tree::Array a;
    a.reserve(m.hints.size());
    for (const auto& h : m.hints) a.emplace_back(*write_hint(h));
    t.emplace("hints", Value(std::move(a)));
  }
  return t;
}

}  // namespace qel::runtime::manifest_toml

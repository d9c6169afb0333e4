#include "runtime/manifest/manifest.hpp"

namespace qel::runtime::manifest {

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out.push_back('`');
    out += n;
    out.push_back('`');
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else if (names.size() > 2) {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += text;
  out += "`, expected ";
  out += name_list(names);
  return out;
}

std::vector<std::pair<std::string_view, const SessionRole*>> declared_session_roles(const Session& s) {
  std::vector<std::pair<std::string_view, const SessionRole*>> out;
  auto add = [&](std::string_view name, const std::optional<SessionRole>& r) {
    if (r) out.emplace_back(name, &*r);
  };
  add("self", s.self);
  add("resume", s.resume);
  add("psyche_init", s.psyche_init);
  add("psyche_resume", s.psyche_resume);
  add("echo_commune", s.echo_commune);
  add("signoff", s.signoff);
  add("notif", s.notif);
  return out;
}

std::size_t RecordKeys::field_id(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) return i;
  }
  return keys.size();
}

bool RecordKeys::has_required() const {
  for (bool r : required) {
    if (r) return true;
  }
  return false;
}

std::string RecordKeys::record_name() const { return "struct " + std::string(type_name); }

std::string RecordKeys::positional_name() const {
  return "struct " + std::string(type_name) + " with " + std::to_string(keys.size()) +
         (keys.size() == 1 ? " element" : " elements");
}

namespace {

// Which keys each record requires, in key order.
constexpr std::array<bool, 16> req_manifest{true};
constexpr std::array<bool, 9> req_adapter{true, false, true, true};
constexpr std::array<bool, 9> req_session{};
constexpr std::array<bool, 7> req_session_role{true};
constexpr std::array<bool, 3> req_env_var{true};
constexpr std::array<bool, 3> req_hook{true};
constexpr std::array<bool, 3> req_hint{false, true};
constexpr std::array<bool, 2> req_identity{true};
constexpr std::array<bool, 4> req_history{true};
constexpr std::array<bool, 6> req_digest{false, true};
constexpr std::array<bool, 2> req_inject{};
constexpr std::array<bool, 3> req_io{};
constexpr std::array<bool, 3> req_now_signal_spec{};
constexpr std::array<bool, 2> req_idle_translation_binary{};
constexpr std::array<bool, 3> req_service{true, true};
constexpr std::array<bool, 11> req_update{true};
constexpr std::array<bool, 2> req_update_post{true};
constexpr std::array<bool, 16> req_shell{true};
constexpr std::array<bool, 3> req_shell_capability{};
constexpr std::array<bool, 1> req_surface_types{};
constexpr std::array<bool, 2> req_tunnel{};

}  // namespace

const RecordKeys manifest_keys{"Manifest", keys::manifest, req_manifest};
const RecordKeys adapter_keys{"Adapter", keys::adapter, req_adapter};
const RecordKeys session_keys{"Session", keys::session, req_session};
const RecordKeys session_role_keys{"SessionRole", keys::session_role, req_session_role};
const RecordKeys env_var_keys{"EnvVar", keys::env_var, req_env_var};
const RecordKeys hook_keys{"Hook", keys::hook, req_hook};
const RecordKeys hint_keys{"Hint", keys::hint, req_hint};
const RecordKeys identity_keys{"Identity", keys::identity, req_identity};
const RecordKeys history_keys{"History", keys::history, req_history};
const RecordKeys digest_keys{"Digest", keys::digest, req_digest};
const RecordKeys inject_keys{"Inject", keys::inject, req_inject};
const RecordKeys io_keys{"Io", keys::io, req_io};
const RecordKeys now_signal_spec_keys{"NowSignalSpec", keys::now_signal_spec, req_now_signal_spec};
const RecordKeys idle_translation_binary_keys{"IdleTranslationBinary", keys::idle_translation_binary,
                                              req_idle_translation_binary};
const RecordKeys service_keys{"Service", keys::service, req_service};
const RecordKeys update_keys{"Update", keys::update, req_update};
const RecordKeys update_post_keys{"UpdatePost", keys::update_post, req_update_post};
const RecordKeys shell_keys{"Shell", keys::shell, req_shell};
const RecordKeys shell_capability_keys{"ShellCapability", keys::shell_capability, req_shell_capability};
const RecordKeys sensory_keys{"Sensory", keys::surface_types, req_surface_types};
const RecordKeys drive_keys{"Drive", keys::surface_types, req_surface_types};
const RecordKeys tunnel_keys{"Tunnel", keys::tunnel, req_tunnel};

std::size_t manifest_field_id(std::string_view key) { return manifest_keys.field_id(key); }
std::size_t adapter_field_id(std::string_view key) { return adapter_keys.field_id(key); }
std::size_t session_field_id(std::string_view key) { return session_keys.field_id(key); }
std::size_t session_role_field_id(std::string_view key) { return session_role_keys.field_id(key); }
std::size_t update_field_id(std::string_view key) { return update_keys.field_id(key); }
std::size_t shell_field_id(std::string_view key) { return shell_keys.field_id(key); }
std::size_t history_field_id(std::string_view key) { return history_keys.field_id(key); }
std::size_t digest_field_id(std::string_view key) { return digest_keys.field_id(key); }

}  // namespace qel::runtime::manifest

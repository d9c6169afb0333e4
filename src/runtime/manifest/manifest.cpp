#include "runtime/manifest/manifest.hpp"

#include "runtime/manifest/manifest_fields.hpp"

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
  fields::each_field<Session>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (std::is_same_v<M, std::optional<SessionRole>>) {
      if (const auto& r = s.*f.member) out.emplace_back(f.key, &*r);
    }
    return true;
  });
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

const RecordKeys manifest_keys = fields::keys_of<Manifest>();
const RecordKeys adapter_keys = fields::keys_of<Adapter>();
const RecordKeys session_keys = fields::keys_of<Session>();
const RecordKeys session_role_keys = fields::keys_of<SessionRole>();
const RecordKeys env_var_keys = fields::keys_of<EnvVar>();
const RecordKeys hook_keys = fields::keys_of<Hook>();
const RecordKeys hint_keys = fields::keys_of<Hint>();
const RecordKeys identity_keys = fields::keys_of<Identity>();
const RecordKeys history_keys = fields::keys_of<History>();
const RecordKeys digest_keys = fields::keys_of<Digest>();
const RecordKeys inject_keys = fields::keys_of<Inject>();
const RecordKeys io_keys = fields::keys_of<Io>();
const RecordKeys now_signal_spec_keys = fields::keys_of<NowSignalSpec>();
const RecordKeys idle_translation_binary_keys = fields::keys_of<IdleTranslationBinary>();
const RecordKeys service_keys = fields::keys_of<Service>();
const RecordKeys update_keys = fields::keys_of<Update>();
const RecordKeys update_post_keys = fields::keys_of<UpdatePost>();
const RecordKeys shell_keys = fields::keys_of<Shell>();
const RecordKeys shell_capability_keys = fields::keys_of<ShellCapability>();
const RecordKeys sensory_keys = fields::keys_of<Sensory>();
const RecordKeys drive_keys = fields::keys_of<Drive>();
const RecordKeys tunnel_keys = fields::keys_of<Tunnel>();

std::size_t manifest_field_id(std::string_view key) { return manifest_keys.field_id(key); }
std::size_t adapter_field_id(std::string_view key) { return adapter_keys.field_id(key); }
std::size_t session_field_id(std::string_view key) { return session_keys.field_id(key); }
std::size_t session_role_field_id(std::string_view key) { return session_role_keys.field_id(key); }
std::size_t update_field_id(std::string_view key) { return update_keys.field_id(key); }
std::size_t shell_field_id(std::string_view key) { return shell_keys.field_id(key); }
std::size_t history_field_id(std::string_view key) { return history_keys.field_id(key); }
std::size_t digest_field_id(std::string_view key) { return digest_keys.field_id(key); }

}  // namespace qel::runtime::manifest

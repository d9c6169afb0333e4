// Local profiles beside a registered adapter, and the `[strings]` reader.
#include <algorithm>
#include <system_error>

#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/launch/templates.hpp"
#include "runtime/registry/registry.hpp"
#include "runtime/toml/toml_write.hpp"
#include "store/util/util.hpp"

namespace qel::runtime::registry {

namespace pfs = platform::fs;
namespace sfs = std::filesystem;
using Kind = RegistryError::Kind;
using toml_tree::Table;
using toml_tree::Value;

std::vector<std::string> list_local_profiles(const Path& root, std::string_view adapter) {
  std::vector<std::string> out;
  std::error_code ec;
  sfs::directory_iterator it(root / std::string(adapter) / "profiles", ec);
  if (ec) return out;
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".toml")) out.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

qel::Result<Manifest, RegistryError> base_of(const Path& root, std::string_view adapter) {
  QEL_TRY(rec, read_record(root, adapter));
  return load_adapter_manifest(root, rec);
}

}  // namespace

qel::Result<void, RegistryError> create_local_profile(const Path& root, std::string_view adapter,
                                                      std::string_view profile, std::string_view overlay_text) {
  std::string p(profile);
  if (!profile::check_profile_name(profile)) return std::unexpected(RegistryError::with(Kind::InvalidProfileName, p));
  QEL_TRY(base, base_of(root, adapter));
  if (base.profiles.contains(p)) return std::unexpected(RegistryError::with(Kind::LocalProfileShadowsShipped, p));
  auto overlay = toml_tree::parse(overlay_text);
  if (!overlay) return std::unexpected(RegistryError::of(manifest::ManifestError::parse(overlay.error().text(overlay_text))));
  if (auto m = profile::apply_profile(base, Value(std::move(*overlay))); !m)
    return std::unexpected(RegistryError::of(std::move(m.error())));
  const Path dir = root / std::string(adapter) / "profiles";
  if (auto r = pfs::create_dirs(dir); !r) return std::unexpected(RegistryError::io(r.error().text));
  if (auto w = store::save_state(dir / (p + ".toml"), overlay_text, false); !w)
    return std::unexpected(RegistryError::io(w.error().text));
  return {};
}

qel::Result<void, RegistryError> delete_local_profile(const Path& root, std::string_view adapter,
                                                      std::string_view profile) {
  std::string p(profile);
  if (!profile::check_profile_name(profile)) return std::unexpected(RegistryError::with(Kind::InvalidProfileName, p));
  QEL_TRY(base, base_of(root, adapter));
  if (base.profiles.contains(p)) return std::unexpected(RegistryError::with(Kind::ShippedProfileReadOnly, p));
  const Path file = root / std::string(adapter) / "profiles" / (p + ".toml");
  std::error_code ec;
  auto st = sfs::symlink_status(file, ec);
  if (ec || !sfs::exists(st)) return std::unexpected(RegistryError::with(Kind::LocalProfileNotFound, p));
  if (auto r = pfs::remove_file(file); !r) return std::unexpected(RegistryError::io(r.error().text));
  return {};
}

qel::Result<void, RegistryError> set_string(const Path& root, std::string_view adapter, std::string_view profile,
                                            std::string_view key_path, std::string_view value) {
  std::string p(profile);
  QEL_TRY(base, base_of(root, adapter));
  if (base.profiles.contains(p)) return std::unexpected(RegistryError::with(Kind::ShippedProfileReadOnly, p));
  QEL_TRY(doc, load_local_profile(root, adapter, profile));
  if (!doc.is_table()) return std::unexpected(RegistryError::with(Kind::CorruptRecord, "profiles/" + p));
  auto& strings = doc.as_table().try_emplace("strings", Value(Table{})).first->second;
  if (!strings.is_table())
    return std::unexpected(RegistryError::with(Kind::CorruptRecord, "profiles/" + p + ": [strings] not a table"));
  if (auto s = profile::set_key_path(strings.as_table(), key_path, Value(std::string(value))); !s)
    return std::unexpected(RegistryError::of(std::move(s.error())));
  auto text = toml_tree::write_document(doc.as_table());
  if (!text) return std::unexpected(RegistryError::of(manifest::ManifestError::validation(text.error())));
  return create_local_profile(root, adapter, profile, *text);
}

namespace {

Value render(const Value& v, const std::optional<std::string>& dir, const std::optional<std::string>& name,
             const std::optional<std::string>& node) {
  switch (v.kind()) {
    case toml_tree::Kind::String: return Value(substitute_known_keys(v.as_string(), dir, name, node));
    case toml_tree::Kind::Array: {
      toml_tree::Array out;
      for (const auto& e : v.as_array()) out.push_back(render(e, dir, name, node));
      return Value(std::move(out));
    }
    case toml_tree::Kind::Table: {
      Table out;
      for (const auto& [k, e] : v.as_table()) out.emplace(k, render(e, dir, name, node));
      return Value(std::move(out));
    }
    default: return v;
  }
}

}  // namespace

qel::Result<std::optional<Value>, RegistryError> get_string(const Path& root, std::string_view spec,
                                                            std::string_view key_path) {
  QEL_TRY(loaded, resolve_adapter_spec(root, spec));
  auto node = platform::host::machine_label();
  const Value* found = profile::get_key_path(loaded.manifest.strings, key_path);
  if (!found) return std::optional<Value>{};
  Value v = *found;
  if (auto ptr = profile::pointer_file(v)) {
    auto [name, prof] = split_spec(spec);
    Path base = strings_dir(root, loaded.record);
    // A local profile that sets its own pointer here names a file beside it.
    if (prof) {
      if (auto local = load_local_profile(root, name, *prof); local && local->is_table()) {
        auto s = local->as_table().find("strings");
        if (s != local->as_table().end() && s->second.is_table())
          if (const Value* lp = profile::get_key_path(s->second.as_table(), key_path); lp && profile::pointer_file(*lp))
            base = root / name / "profiles";
      }
    }
    auto joined = strings_pointer_path(base, *ptr);
    if (!joined) {
      proto::oneline::emit("STRINGS_FILE_SKIP: " + joined.error());
      return std::optional<Value>{};
    }
    auto text = pfs::read_file(*joined);
    if (!text) {
      proto::oneline::emit("STRINGS_FILE_SKIP: cannot read string file " + joined->string() + " (" +
                           text.error().text + ")");
      return std::optional<Value>{};
    }
    v = Value(std::move(*text));
  }
  return std::optional<Value>(render(v, loaded.record.source_dir, loaded.record.name, node));
}

}  // namespace qel::runtime::registry

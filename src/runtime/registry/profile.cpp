#include "runtime/registry/profile.hpp"

#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "proto/text.hpp"
#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/registry/registry.hpp"

namespace qel::runtime::profile {

namespace {

std::string_view approval_word(manifest::ShellApproval a) {
  switch (a) {
    case manifest::ShellApproval::None: return "None";
    case manifest::ShellApproval::Remembered: return "Remembered";
    case manifest::ShellApproval::Always: return "Always";
  }
  return "None";
}

std::string_view over_cap_word(manifest::OverCap o) { return o == manifest::OverCap::Reject ? "Reject" : "Approve"; }

std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

Value merge_overlay(const Value& base, const Value& overlay) {
  if (!base.is_table() || !overlay.is_table()) return overlay;
  Table out = base.as_table();
  for (const auto& [k, v] : overlay.as_table()) {
    auto it = out.find(k);
    if (it != out.end()) it->second = merge_overlay(it->second, v);
    else out.emplace(k, v);
  }
  return Value(std::move(out));
}

qel::Result<Manifest, ManifestError> apply_profile(const Manifest& base, const Value& overlay) {
  auto written = manifest_toml::write_manifest(base);
  if (!written) return std::unexpected(ManifestError::validation("profile base serialize failed: " + written.error().text));
  Value merged = merge_overlay(Value(std::move(*written)), overlay);
  auto read = manifest_toml::read_manifest(std::move(merged), manifest_toml::ReadPath::ValueTree);
  if (!read) return std::unexpected(ManifestError::parse(read.error().text()));
  Manifest result = std::move(*read);
  result.profiles.clear();
  QEL_TRY_VOID(manifest::validate_manifest(result));
  if (base.shell && result.shell) {
    auto was = base.shell->require_approval, now = result.shell->require_approval;
    if (now < was)
      return std::unexpected(ManifestError::validation("profile loosens a consent floor: require_approval " +
                                                       std::string(approval_word(now)) + " is laxer than parent " +
                                                       std::string(approval_word(was)) + " (tighten-only)"));
    if (base.shell->over_cap == manifest::OverCap::Reject && result.shell->over_cap == manifest::OverCap::Approve)
      return std::unexpected(ManifestError::validation(
          "profile loosens a consent floor: over_cap " + std::string(over_cap_word(result.shell->over_cap)) +
          " is laxer than parent " + std::string(over_cap_word(base.shell->over_cap)) + " (tighten-only)"));
  }
  return result;
}

qel::Result<Manifest, ManifestError> apply_shipped_profile(const Manifest& m, std::string_view name) {
  auto it = m.profiles.find(std::string(name));
  if (it == m.profiles.end()) return std::unexpected(ManifestError::unknown_profile(std::string(name)));
  return apply_profile(m, it->second);
}

qel::Result<void, ManifestError> set_key_path(Table& table, std::string_view path, Value value) {
  auto segs = split_dots(path);
  for (auto s : segs)
    if (s.empty())
      return std::unexpected(ManifestError::validation("invalid key path '" + std::string(path) + "': empty segment"));
  Table* cur = &table;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    auto [it, fresh] = cur->try_emplace(std::string(segs[i]), Value(Table{}));
    if (!it->second.is_table())
      return std::unexpected(ManifestError::validation("key path '" + std::string(path) +
                                                       "' traverses a non-table at '" + std::string(segs[i]) + "'"));
    cur = &it->second.as_table();
  }
  (*cur)[std::string(segs.back())] = std::move(value);
  return {};
}

const Value* get_key_path(const Table& table, std::string_view path) {
  const Table* cur = &table;
  auto segs = split_dots(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    auto it = cur->find(std::string(segs[i]));
    if (it == cur->end()) return nullptr;
    if (i + 1 == segs.size()) return &it->second;
    if (!it->second.is_table()) return nullptr;
    cur = &it->second.as_table();
  }
  return nullptr;
}

std::optional<std::string> pointer_file(const Value& v) {
  if (!v.is_table()) return std::nullopt;
  const auto& t = v.as_table();
  if (t.size() != 1) return std::nullopt;
  auto it = t.find("file");
  if (it == t.end() || it->second.kind() != toml_tree::Kind::String) return std::nullopt;
  return it->second.as_string();
}

bool check_profile_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size();) {
    auto c = platform::utf8::decode_utf8(name, i);
    if (c.valid && (c.ch == ':' || c.ch == '/' || c.ch == '\\' || proto::text::is_white_space(c.ch))) return false;
    i += c.len ? c.len : 1;
  }
  return true;
}

qel::Result<Manifest, registry::RegistryError> resolve(const Manifest& base, const std::filesystem::path& root,
                                                         std::string_view adapter,
                                                         const std::optional<std::string>& profile) {
  using registry::RegistryError;
  if (!profile) return base;
  if (base.profiles.contains(*profile)) {
    auto m = apply_shipped_profile(base, *profile);
    if (!m) return std::unexpected(RegistryError::of(std::move(m.error())));
    return std::move(*m);
  }
  QEL_TRY(overlay, registry::load_local_profile(root, adapter, *profile));
  auto m = apply_profile(base, overlay);
  if (!m) return std::unexpected(RegistryError::of(std::move(m.error())));
  return std::move(*m);
}

}  // namespace qel::runtime::profile

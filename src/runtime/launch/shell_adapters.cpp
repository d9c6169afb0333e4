#include "runtime/launch/shell_adapters.hpp"

#include "platform/result.hpp"
#include "runtime/registry/profile.hpp"
#include "runtime/registry/registry.hpp"

namespace qel::runtime::adapters {

namespace reg = runtime::registry;
using runtime::registry::AdapterRecord;

namespace {

RegistryError text_of(const reg::RegistryError& e) { return RegistryError{e.display()}; }

}  // namespace

std::pair<std::string, std::optional<std::string>> split_spec(std::string_view spec) { return reg::split_spec(spec); }

qel::Result<AdapterRecord, RegistryError> read_record(const Path& root, std::string_view name) {
  auto r = reg::read_record(root, name);
  if (!r) return std::unexpected(text_of(r.error()));
  return std::move(*r);
}

qel::Result<runtime::manifest::Manifest, RegistryError> load_adapter_manifest(const Path& root,
                                                                                const AdapterRecord& record) {
  auto m = reg::load_adapter_manifest(root, record);
  if (!m) return std::unexpected(text_of(m.error()));
  return std::move(*m);
}

std::vector<LoadedAdapter> load_all_adapters(const Path& root) {
  std::vector<LoadedAdapter> out;
  for (auto& a : reg::load_all_adapters(root)) out.push_back(LoadedAdapter{std::move(a.record), std::move(a.manifest)});
  return out;
}

qel::Result<LoadedAdapter, RegistryError> resolve_adapter_spec(const Path& root, std::string_view spec) {
  auto r = reg::resolve_adapter_spec(root, spec);
  if (!r) return std::unexpected(text_of(r.error()));
  return LoadedAdapter{std::move(r->record), std::move(r->manifest)};
}

qel::Result<runtime::manifest::Manifest, RegistryError> select_adapter_spec(const std::vector<LoadedAdapter>& list,
                                                                              std::string_view spec) {
  auto [name, profile] = split_spec(spec);
  for (const auto& a : list) {
    if (a.record.name != name) continue;
    if (!profile) return a.manifest;
    auto m = runtime::profile::apply_shipped_profile(a.manifest, *profile);
    if (!m) return std::unexpected(RegistryError{reg::RegistryError::of(std::move(m.error())).display()});
    return std::move(*m);
  }
  return std::unexpected(RegistryError{"adapter not registered: " + name});
}

std::optional<std::string> adapter_dir_of(const Path& root, std::string_view spec) {
  auto r = resolve_adapter_spec(root, spec);
  if (!r) return std::nullopt;
  return r->dir();
}

}  // namespace qel::runtime::adapters

#include "runtime/launch/shell_adapters.hpp"

#include <algorithm>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/home/perch.hpp"

namespace qel::daemon::adapters {

namespace pfs = platform::fs;
using runtime::registry::AdapterRecord;
using runtime::registry::RecordMode;

std::pair<std::string, std::optional<std::string>> split_spec(std::string_view spec) {
  auto colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), std::nullopt};
  return {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
}

qel::Result<AdapterRecord, RegistryError> read_record(const Path& root, std::string_view name) {
  std::string n(name);
  if (!store::perch::is_safe_adapter_name(name)) return std::unexpected(RegistryError{"adapter not registered: " + n});
  auto path = root / n / "record.toml";
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return std::unexpected(RegistryError{"adapter not registered: " + n});
  auto text = pfs::read_file(path);
  if (!text) return std::unexpected(RegistryError{"io: " + text.error().text});
  auto rec = runtime::manifest_doc::read_adapter_record(*text);
  if (!rec) return std::unexpected(RegistryError{"corrupt adapter record: " + n});
  return std::move(*rec);
}

qel::Result<runtime::manifest::Manifest, RegistryError> load_adapter_manifest(const Path& root,
                                                                                const AdapterRecord& record) {
  Path path;
  if (record.mode == RecordMode::Copy) {
    path = root / record.name / "manifest.toml";
  } else {
    Path src(record.source_dir);
    std::error_code ec;
    path = std::filesystem::is_directory(src, ec) ? src / "manifest.toml" : src;
  }
  auto text = pfs::read_file(path);
  if (!text) {
    if (record.mode == RecordMode::Pointer && text.error().is(platform::IoKind::NotFound))
      return std::unexpected(RegistryError{
          "adapter '" + record.name + "' is registered as a pointer but its manifest is not present yet at " +
          record.source_dir +
          " — the adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the "
          "installer or `qel adapter add`) so the source tree exists, then retry."});
    return std::unexpected(RegistryError{"io: " + text.error().text});
  }
  auto m = runtime::manifest::load_manifest(*text);
  if (!m) return std::unexpected(RegistryError{"manifest invalid: " + m.error().display()});
  return std::move(*m);
}

namespace {

std::vector<AdapterRecord> list_records(const Path& root) {
  std::vector<AdapterRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (auto r = read_record(root, name)) out.push_back(std::move(*r));
  }
  runtime::registry::sort_by_name(out);
  return out;
}

qel::Result<runtime::manifest::Manifest, RegistryError> apply_profile(runtime::manifest::Manifest m,
                                                                        const std::string& name,
                                                                        const std::optional<std::string>& profile) {
  if (!profile) return m;
  return std::unexpected(
      RegistryError{"profile '" + *profile + "' of adapter '" + name + "' cannot be applied by this launcher"});
}

}  // namespace

std::vector<LoadedAdapter> load_all_adapters(const Path& root) {
  std::vector<LoadedAdapter> out;
  for (auto& rec : list_records(root)) {
    if (!rec.active) continue;
    auto m = load_adapter_manifest(root, rec);
    if (!m) {
      proto::oneline::emit("ADAPTER_SKIP:" + rec.name + " — " + m.error().text);
      continue;
    }
    out.push_back(LoadedAdapter{std::move(rec), std::move(*m)});
  }
  return out;
}

qel::Result<LoadedAdapter, RegistryError> resolve_adapter_spec(const Path& root, std::string_view spec) {
  auto [name, profile] = split_spec(spec);
  auto rec = read_record(root, name);
  if (!rec) return std::unexpected(rec.error());
  if (!rec->active) return std::unexpected(RegistryError{"adapter not registered: " + name});
  auto m = load_adapter_manifest(root, *rec);
  if (!m) return std::unexpected(m.error());
  auto applied = apply_profile(std::move(*m), name, profile);
  if (!applied) return std::unexpected(applied.error());
  return LoadedAdapter{std::move(*rec), std::move(*applied)};
}

qel::Result<runtime::manifest::Manifest, RegistryError> select_adapter_spec(const std::vector<LoadedAdapter>& list,
                                                                              std::string_view spec) {
  auto [name, profile] = split_spec(spec);
  for (auto& a : list)
    if (a.record.name == name) return apply_profile(a.manifest, name, profile);
  return std::unexpected(RegistryError{"adapter not registered: " + name});
}

std::optional<std::string> adapter_dir_of(const Path& root, std::string_view spec) {
  auto r = resolve_adapter_spec(root, spec);
  if (!r) return std::nullopt;
  return r->dir();
}

}  // namespace qel::daemon::adapters

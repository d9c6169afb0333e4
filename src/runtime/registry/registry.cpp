#include "runtime/registry/registry.hpp"

#include <system_error>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::runtime::registry {

namespace pfs = platform::fs;
using Kind = RegistryError::Kind;

std::pair<std::string, std::optional<std::string>> split_spec(std::string_view spec) {
  auto colon = spec.find(':');
  if (colon == std::string_view::npos) return {std::string(spec), std::nullopt};
  return {std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
}

bool spec_names_adapter(std::string_view spec, std::string_view name) { return split_spec(spec).first == name; }

std::vector<AdapterRecord> list_records(const Path& root, std::vector<UnreadableRecord>* unreadable) {
  std::vector<AdapterRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (auto r = read_record(root, name))
      out.push_back(std::move(*r));
    else if (unreadable && r.error().kind != Kind::NotRegistered)
      unreadable->push_back({name, std::move(r.error())});
  }
  sort_by_name(out);
  return out;
}

qel::Result<AdapterRecord, RegistryError> read_record(const Path& root, std::string_view name) {
  std::string n(name);
  if (!store::perch::is_safe_adapter_name(name)) return std::unexpected(RegistryError::with(Kind::NotRegistered, n));
  auto path = root / n / "record.toml";
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::unexpected(RegistryError::with(Kind::NotRegistered, n));
  auto text = pfs::read_state_file(path);
  if (!text) return std::unexpected(RegistryError::io(text.error().text));
  auto rec = manifest_doc::read_adapter_record(*text);
  if (!rec) return std::unexpected(RegistryError::with(Kind::CorruptRecord, n));
  return std::move(*rec);
}

qel::Result<void, RegistryError> write_record(const Path& root, const AdapterRecord& record) {
  auto text = manifest_doc::write_adapter_record(record);
  if (!text) return std::unexpected(RegistryError::with(Kind::CorruptRecord, record.name + ": " + text.error().text));
  if (auto w = store::save_state(root / record.name / "record.toml", *text, false); !w)
    return std::unexpected(RegistryError::io(w.error().text));
  return {};
}

qel::Result<Manifest, RegistryError> load_adapter_manifest(const Path& root, const AdapterRecord& record) {
  Path path;
  if (record.mode == RecordMode::Copy) {
    path = root / record.name / "manifest.toml";
  } else {
    Path src(record.source_dir);
    std::error_code ec;
    path = std::filesystem::is_directory(src, ec) ? src / "manifest.toml" : src;
  }
  auto text = manifest::read_manifest_file(path);
  if (!text) {
    if (record.mode == RecordMode::Pointer && text.error().is(platform::IoKind::NotFound))
      return std::unexpected(RegistryError::with(Kind::PointerManifestMissing, record.name, record.source_dir));
    return std::unexpected(RegistryError::io(text.error().text));
  }
  auto m = manifest::load_manifest(*text);
  if (!m) return std::unexpected(RegistryError::of(std::move(m.error())));
  return std::move(*m);
}

std::optional<LoadedAdapter> load_adapter(const Path& root, const AdapterRecord& record) {
  auto m = load_adapter_manifest(root, record);
  if (!m) {
    proto::oneline::emit("ADAPTER_SKIP:" + record.name + " \u2014 " + m.error().display());
    return std::nullopt;
  }
  return LoadedAdapter{record, std::move(*m)};
}

std::vector<LoadedAdapter> load_all_adapters(const Path& root) {
  std::vector<LoadedAdapter> out;
  for (auto& rec : list_records(root)) {
    if (!rec.active) continue;
    if (auto a = load_adapter(root, rec)) out.push_back(std::move(*a));
  }
  return out;
}

qel::Result<toml_tree::Value, RegistryError> load_local_profile(const Path& root, std::string_view adapter,
                                                                std::string_view profile) {
  std::string p(profile);
  if (!profile::check_profile_name(profile)) return std::unexpected(RegistryError::with(Kind::InvalidProfileName, p));
  auto path = root / std::string(adapter) / "profiles" / (p + ".toml");
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::unexpected(RegistryError::with(Kind::LocalProfileNotFound, p));
  auto text = pfs::read_state_file(path);
  if (!text) return std::unexpected(RegistryError::io(text.error().text));
  auto t = toml_tree::parse(*text);
  if (!t) return std::unexpected(RegistryError::with(Kind::CorruptRecord, "profiles/" + p));
  return toml_tree::Value(std::move(*t));
}

qel::Result<LoadedAdapter, RegistryError> resolve_adapter_spec(const Path& root, std::string_view spec) {
  auto [name, prof] = split_spec(spec);
  QEL_TRY(rec, read_record(root, name));
  if (!rec.active) return std::unexpected(RegistryError::with(Kind::NotRegistered, name));
  QEL_TRY(base, load_adapter_manifest(root, rec));
  QEL_TRY(m, profile::resolve(base, root, name, prof));
  return LoadedAdapter{std::move(rec), std::move(m)};
}

qel::Result<Manifest, RegistryError> select_adapter_spec(const std::vector<LoadedAdapter>& list, const Path& root,
                                                         std::string_view spec) {
  auto [name, prof] = split_spec(spec);
  for (const auto& a : list)
    if (a.record.name == name) return profile::resolve(a.manifest, root, name, prof);
  return std::unexpected(RegistryError::with(Kind::NotRegistered, name));
}

qel::Result<Manifest, RegistryError> apply_spec_profile(const Manifest& m, const Path& root, std::string_view spec) {
  auto [name, prof] = split_spec(spec);
  return profile::resolve(m, root, name, prof);
}

Path strings_dir(const Path& root, const AdapterRecord& record) {
  if (record.mode == RecordMode::Pointer) return Path(record.source_dir) / "strings";
  return root / record.name / "strings";
}

qel::Result<Path, std::string> strings_pointer_path(const Path& base, std::string_view pointer) {
  auto refuse = [&] {
    return std::unexpected("pointer '" + std::string(pointer) +
                           "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)");
  };
  if (pointer.empty() || pointer.front() == '/' || pointer.front() == '\\') return refuse();
  // A drive prefix ("C:") is as absolute as a root, whatever this platform makes of it.
  if (pointer.size() >= 2 && pointer[1] == ':' &&
      ((pointer[0] >= 'A' && pointer[0] <= 'Z') || (pointer[0] >= 'a' && pointer[0] <= 'z')))
    return refuse();
  std::size_t start = 0;
  while (start <= pointer.size()) {
    auto end = pointer.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = pointer.size();
    if (pointer.substr(start, end - start) == "..") return refuse();
    start = end + 1;
  }
  return base / std::string(pointer);
}

namespace {

std::optional<std::string> check_pointers_in(const toml_tree::Table& t, const Path& dir) {
  for (const auto& [k, v] : t) {
    if (auto p = profile::pointer_file(v)) {
      auto joined = strings_pointer_path(dir, *p);
      if (!joined) return joined.error();
      std::error_code ec;
      auto st = std::filesystem::status(*joined, ec);
      if (ec || !std::filesystem::exists(st))
        return "pointer '" + *p + "' names a file that does not exist at " + joined->string();
      continue;
    }
    if (v.is_table())
      if (auto r = check_pointers_in(v.as_table(), dir)) return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_strings_pointers(const toml_tree::Table& strings, const Path& dir) {
  return check_pointers_in(strings, dir);
}

}  // namespace qel::runtime::registry

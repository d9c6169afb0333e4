/*
 * Keeps a small map from harness binary names to adapter specs in a file under the adapters root,
 * and uses it to decide which adapter serves a calling program. The file is read afresh for each
 * operation and no copy is held in memory; a change reads the map, edits it and writes it back
 * whole. Both keys and lookups go through normalize_binary_name, which is what makes them meet.
 * Resolution prefers a pointer that still holds and otherwise takes the most recently registered
 * adapter that hosts the binary.
 */
#include "runtime/registry/active.hpp"

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/active_profiles.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "runtime/registry/registry.hpp"
#include "store/util/util.hpp"

namespace qel::runtime::resolve {

namespace {

constexpr const char* kFile = "active-profiles.toml";

std::string spec_adapter(std::string_view spec) { return registry::split_spec(spec).first; }

// The second argument must already be normalized; only the manifest's side is normalized here.
bool hosts(const manifest::Manifest& m, const std::string& normalized) {
  return std::any_of(m.adapter.host_binaries.begin(), m.adapter.host_binaries.end(),
                     [&](const std::string& b) { return normalize_binary_name(b) == normalized; });
}

// Drops the entries the predicate picks and returns their keys. The file is rewritten only if
// something was removed, so a target that matches nothing, or a map that could not be read, leaves
// it untouched.
template <class Pred>
std::vector<std::string> clear_where(const Path& root, Pred drop) {
  auto map = read_active_profiles(root);
  std::vector<std::string> removed;
  for (auto it = map.begin(); it != map.end();) {
    if (drop(it->first, it->second)) {
      removed.push_back(it->first);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) (void)write_active_profiles(root, map);
  return removed;
}

}  // namespace

std::string SetActiveError::display() const {
  if (kind == Kind::Registry) return registry.display();
  return "adapter '" + adapter + "' declares no [adapter] host_binaries \u2014 nothing to set active for";
}

std::string HarnessResolveError::display() const {
  if (kind == Kind::NoImage)
    return "could not resolve the harness binary for parent pid " + std::to_string(pid) +
           "; pass the adapter group-level: qel api --adapter <name[:profile]> <cmd> ...";
  return "no registered adapter hosts '" + binary +
         "'; register one (and `qel adapter use <adapter>`) or pass the adapter group-level: qel api --adapter "
         "<name[:profile]> <cmd> ...";
}

std::string normalize_binary_name(std::string_view name) {
  auto lower = manifest::lower_text(name);
  // The cut is at the first dot, not the last: "Tool.EXE" and "tool.v2.exe" both become "tool",
  // and a name starting with a dot becomes empty.
  auto dot = lower.find('.');
  return dot == std::string::npos ? lower : lower.substr(0, dot);
}

// A missing file, broken TOML and a table that is not a map of strings all look the same to the
// caller: no pointers.
std::map<std::string, std::string> read_active_profiles(const Path& root) {
  auto text = store::read_state(root / kFile);
  if (!text) return {};
  auto doc = toml_doc::parse(*text);
  if (!doc) return {};
  auto m = manifest_doc::read_string_map_document(std::move(*doc));
  if (!m) return {};
  return std::move(*m);
}

qel::Result<void, platform::IoError> write_active_profiles(const Path& root,
                                                             const std::map<std::string, std::string>& map) {
  // The text is built before the file is touched, so a map that cannot be written as TOML leaves
  // the old file in place.
  auto text = manifest_doc::write_string_map(map);
  if (!text) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, text.error().text));
  return store::save_state(root / kFile, *text, false);
}

qel::Result<std::vector<std::string>, SetActiveError> set_active_pointer(const Path& root, std::string_view spec) {
  // The spec is resolved before anything is written, so one that names no loadable adapter or
  // profile does not become a pointer.
  auto loaded = registry::resolve_adapter_spec(root, spec);
  if (!loaded) return std::unexpected(SetActiveError{SetActiveError::Kind::Registry, std::move(loaded.error()), {}});
  const auto& bins = loaded->manifest.adapter.host_binaries;
  if (bins.empty())
    return std::unexpected(SetActiveError{SetActiveError::Kind::NoHostBinaries, {}, spec_adapter(spec)});
  // Starting from the stored map keeps the pointers of other binaries. A binary of this adapter
  // that pointed elsewhere is taken over.
  auto map = read_active_profiles(root);
  std::vector<std::string> names;
  for (const auto& b : bins) {
    auto n = normalize_binary_name(b);
    // The spec is stored as given, with any profile. Host binaries "tool" and "tool.exe" share the
    // key "tool": the map gets one entry, while the returned list names it twice.
    map[n] = std::string(spec);
    names.push_back(std::move(n));
  }
  if (auto w = write_active_profiles(root, map); !w)
    return std::unexpected(
        SetActiveError{SetActiveError::Kind::Registry, registry::RegistryError::io(w.error().text), {}});
  return names;
}

// The target is tried in two readings: normalized as a binary name, and exactly as typed as an
// adapter name. The adapter reading ignores the profile, so "foo" also drops a pointer to
// "foo:dev".
std::vector<std::string> clear_active_pointer(const Path& root, std::string_view target) {
  const auto normalized = normalize_binary_name(target);
  return clear_where(root, [&](const std::string& key, const std::string& spec) {
    return key == normalized || spec_adapter(spec) == target;
  });
}

// Compares the adapter alone. A binary "foo" that points at adapter "bar" keeps its pointer when
// adapter "foo" is cleared, whereas clear_active_pointer would drop it.
std::vector<std::string> clear_adapter_pointers(const Path& root, std::string_view adapter) {
  return clear_where(root, [&](const std::string&, const std::string& spec) { return spec_adapter(spec) == adapter; });
}

qel::Result<std::string, HarnessResolveError> resolve_harness_for_pid(const Path& root, std::uint32_t pid) {
  auto image = platform::proc::image_file_name(pid);
  if (!image) return std::unexpected(HarnessResolveError{HarnessResolveError::Kind::NoImage, pid, {}});
  return resolve_harness_for_binary(root, *image);
}

qel::Result<std::string, HarnessResolveError> resolve_harness_for_binary(const Path& root, std::string_view binary) {
  const auto normalized = normalize_binary_name(binary);
  std::vector<registry::LoadedAdapter> candidates;
  for (auto& a : registry::load_all_adapters(root))
    if (a.record.kind == manifest::AdapterKind::Harness && hosts(a.manifest, normalized))
      candidates.push_back(std::move(a));
  // Without a candidate the pointers are not consulted at all. This return also guarantees that
  // the list sorted at the end has a first element.
  if (candidates.empty())
    return std::unexpected(HarnessResolveError{HarnessResolveError::Kind::NoHost, 0, std::string(binary)});
  auto map = read_active_profiles(root);
  if (auto it = map.find(normalized); it != map.end()) {
    auto r = registry::resolve_adapter_spec(root, it->second);
    // A pointer can outlive its adapter or the manifest it was set from, so it is checked again:
    // it must resolve, be a harness and still host this binary. The result is the whole spec,
    // profile included.
    if (r && r->record.kind == manifest::AdapterKind::Harness && hosts(r->manifest, normalized)) return it->second;
    // The stale entry is reported but stays in the file, so the notice comes back on later calls
    // until the pointer is set anew or cleared, or holds again.
    proto::oneline::emit("ACTIVE_PROFILE_STALE: pointer '" + normalized + " = " + it->second +
                         "' no longer resolves; falling back to the freshest registered adapter");
  }
  std::vector<registry::AdapterRecord> recs;
  for (auto& c : candidates) recs.push_back(c.record);
  registry::sort_newest_first(recs);
  // The fallback gives the bare adapter name, without a profile.
  return recs.front().name;
}

}  // namespace qel::runtime::resolve

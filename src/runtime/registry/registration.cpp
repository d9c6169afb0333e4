// Registering an adapter, soft deregistration, and the tree copy of copy mode.
#include <system_error>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/manifest/manifest_schema.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::runtime::registry {

namespace pfs = platform::fs;
namespace sfs = std::filesystem;
using Kind = RegistryError::Kind;

namespace {

platform::IoError ec_error(const std::error_code& ec) { return platform::from_errno(ec.value()); }

// Whether `p` (canonical) lies inside `root` (canonical).
bool within(const Path& p, const Path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// An entry of the target is replaced, never written through: a link in its place goes first.
qel::Result<void, platform::IoError> clear_link(const Path& p) {
  std::error_code ec;
  auto st = sfs::symlink_status(p, ec);
  if (!ec && sfs::is_symlink(st) && !sfs::remove(p, ec) && ec) return std::unexpected(ec_error(ec));
  return {};
}

qel::Result<void, platform::IoError> copy_file_into(const Path& from, const Path& to) {
  auto bytes = pfs::read_file(from);
  if (!bytes) return std::unexpected(bytes.error());
  QEL_TRY_VOID(clear_link(to));
  return store::write_file_atomic_fast(to, *bytes);
}

qel::Result<void, platform::IoError> copy_tree(const Path& source, const Path& target, const Path& top) {
  QEL_TRY_VOID(clear_link(target));
  if (auto r = pfs::create_dirs(target); !r) return std::unexpected(r.error());
  std::error_code ec;
  sfs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec_error(ec));
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec_error(ec));
    const Path entry = it->path();
    const Path dest = target / entry.filename();
    auto st = sfs::symlink_status(entry, ec);
    if (ec) return std::unexpected(ec_error(ec));
    if (sfs::is_symlink(st)) {
      Path real = sfs::canonical(entry, ec);
      if (ec) return std::unexpected(ec_error(ec));
      if (!within(real, top))
        return std::unexpected(platform::io_error(platform::IoKind::InvalidInput,
                                                  "symbolic link leads outside the source tree: " + entry.string()));
      if (!sfs::is_regular_file(real, ec))
        return std::unexpected(platform::io_error(platform::IoKind::InvalidInput,
                                                  "symbolic link does not name a file: " + entry.string()));
      QEL_TRY_VOID(copy_file_into(real, dest));
    } else if (sfs::is_directory(st)) {
      QEL_TRY_VOID(copy_tree(entry, dest, top));
    } else if (sfs::is_regular_file(st)) {
      QEL_TRY_VOID(copy_file_into(entry, dest));
    } else {
      // A pipe or device would block or never end.
      return std::unexpected(
          platform::io_error(platform::IoKind::InvalidInput, "not a regular file: " + entry.string()));
    }
  }
  return {};
}

}  // namespace

qel::Result<void, platform::IoError> copy_dir_recursive(const Path& source, const Path& target) {
  std::error_code ec;
  Path top = sfs::canonical(source, ec);
  if (ec) return std::unexpected(ec_error(ec));
  return copy_tree(source, target, top);
}

qel::Result<LoadedAdapter, RegistryError> register_adapter(const Path& root, const Path& source,
                                                           std::uint64_t registered_at_ms) {
  return register_adapter_for_core(root, source, registered_at_ms, proto::program_version);
}

qel::Result<LoadedAdapter, RegistryError> register_adapter_for_core(const Path& root, const Path& source,
                                                                    std::uint64_t registered_at_ms,
                                                                    std::string_view running_core) {
  // The record keeps where the manifest came from; a path relative to the caller's
  // directory would name something else for the daemon and every later command.
  std::error_code ec;
  Path src = sfs::absolute(source, ec);
  if (ec) src = source;
  src = src.lexically_normal();
  const Path manifest_path = sfs::is_directory(src, ec) ? src / "manifest.toml" : src;

  auto text = manifest::read_manifest_file(manifest_path);
  if (!text) return std::unexpected(RegistryError::io(text.error().text));
  auto m = manifest::load_manifest(*text);
  if (!m) return std::unexpected(RegistryError::of(std::move(m.error())));
  for (const auto& key : manifest::unknown_keys(*text)) proto::oneline::emit("manifest: unknown key " + key + " (ignored)");

  const auto& a = m->adapter;
  if (!manifest::compare_dotted_versions(running_core, a.min_qel_core_version))
    return std::unexpected(
        RegistryError::with(Kind::IncompatibleCore, a.name, std::string(running_core), a.min_qel_core_version));
  if (m->message_idle_translation_binary && m->message_idle_translation_binary->path)
    proto::oneline::emit("MANIFEST_DEPRECATION:" + a.name +
                         ": [message-idle-translation-binary].path is deprecated \u2014 use `command` (program + "
                         "args, with {adapter_dir} substitution)");

  Path parent = manifest_path.parent_path();
  const std::string source_dir = parent.empty() ? std::string(".") : parent.string();
  RecordMode mode = RecordMode::Copy;
  if (m->update && (m->update->avenue == manifest::UpdateAvenue::Delegated ||
                    m->update->avenue == manifest::UpdateAvenue::GhRelease))
    mode = RecordMode::Pointer;

  const Path src_strings = Path(source_dir) / "strings";
  if (auto refusal = check_strings_pointers(m->strings, src_strings))
    return std::unexpected(RegistryError::with(Kind::InvalidStringsPointer, *refusal));
  for (const auto& [pname, overlay] : m->profiles) {
    if (!overlay.is_table()) continue;
    const auto& ot = overlay.as_table();
    if (auto s = ot.find("strings"); s != ot.end() && s->second.is_table())
      if (auto refusal = check_strings_pointers(s->second.as_table(), src_strings))
        return std::unexpected(RegistryError::with(Kind::InvalidStringsPointer, *refusal));
    if (auto ad = ot.find("adapter"); ad != ot.end() && ad->second.is_table() &&
                                      ad->second.as_table().contains("web_short_path"))
      if (auto applied = profile::apply_shipped_profile(*m, pname); !applied)
        return std::unexpected(RegistryError::of(std::move(applied.error())));
  }
  if (auto s = manifest::check_substitution_keys(*m); !s) return std::unexpected(RegistryError::of(std::move(s.error())));

  AdapterRecord rec{a.name, a.kind, mode, source_dir, registered_at_ms, true};
  if (auto w = store::perch::ensure_adapter_web_root(root, a.name); !w)
    return std::unexpected(RegistryError::io(w.error().text));
  if (mode == RecordMode::Copy) {
    const Path dir = root / a.name;
    if (auto w = store::save_state(dir / "manifest.toml", *text, false, manifest::manifest_file_limit); !w)
      return std::unexpected(RegistryError::io(w.error().text));
    if (sfs::is_directory(src_strings, ec))
      if (auto c = copy_dir_recursive(src_strings, dir / "strings"); !c)
        return std::unexpected(RegistryError::io(c.error().text));
  }
  QEL_TRY_VOID(write_record(root, rec));
  return LoadedAdapter{std::move(rec), std::move(*m)};
}

qel::Result<std::optional<std::string>, RegistryError> deactivate_adapter(const Path& root, std::string_view name) {
  QEL_TRY(rec, read_record(root, name));
  rec.active = false;
  QEL_TRY_VOID(write_record(root, rec));
  auto m = load_adapter_manifest(root, rec);
  if (!m || !m->update) return std::optional<std::string>{};
  return m->update->uninstall;
}

}  // namespace qel::runtime::registry

#include "store/perch/perch_rename.hpp"

#include <algorithm>
#include <system_error>

#include "platform/io_error.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"

namespace qel::store::perch {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return platform::from_errno(ec.value()).text; }

PerchRenameOutcome outcome(PerchRenameOutcome::Kind k, std::string text) { return {k, std::move(text), {}}; }

}  // namespace

std::string PerchRenameError::display() const {
  switch (kind) {
    case Kind::NoPerch: return "no perch for: " + text;
    case Kind::AlreadyExists: return "perch already exists: " + text;
    case Kind::Live: return "perch is live (stop it first): " + text;
    case Kind::RenameIo: return "perch rename io: " + text;
  }
  return text;
}

std::optional<PerchRenameError> PerchRenameOutcome::error() const {
  using E = PerchRenameError::Kind;
  switch (kind) {
    case Kind::NotFound: return PerchRenameError{E::NoPerch, text};
    case Kind::AlreadyExists: return PerchRenameError{E::AlreadyExists, text};
    case Kind::Live: return PerchRenameError{E::Live, text};
    case Kind::Failed: return PerchRenameError{E::RenameIo, text};
    case Kind::Done: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NestedMatch> nested_suffix(std::string_view old_name, const fs::path& entry) {
  const std::string name = proto::text::to_valid_utf8(entry.filename().string());
  if (name.size() <= old_name.size() || !name.starts_with(old_name) || name[old_name.size()] != '-')
    return std::nullopt;
  return NestedMatch{entry, name.substr(old_name.size())};
}

std::vector<NestedMatch> list_nested_family(const fs::path& perch, std::string_view id) {
  std::vector<NestedMatch> out;
  std::error_code ec;
  fs::directory_iterator it(perch / "nested", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;  // follows links, as a family member may be one
    if (auto m = nested_suffix(id, it->path())) out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(), [](const NestedMatch& a, const NestedMatch& b) { return a.suffix < b.suffix; });
  return out;
}

std::optional<std::string> rename_info_id(const fs::path& perch, std::string_view new_id) {
  auto rec = info_json::read(perch);
  if (!rec) return std::nullopt;
  rec->id = std::string(new_id);
  if (auto w = info_json::write_locked(perch, *rec); !w) return w.error().text;
  return std::nullopt;
}

PerchRenameOutcome rename_endpoint(const fs::path& base, std::string_view old_id, std::string_view new_id) {
  using K = PerchRenameOutcome::Kind;
  // Both ids become path components: only an endpoint id may, or the move could leave
  // the perch tree.
  for (auto id : {old_id, new_id})
    if (auto ok = proto::identity::check_endpoint_id(id); !ok)
      return outcome(K::Failed, "invalid endpoint id " + std::string(id) + ": " +
                                    proto::identity::fmt_id_error(ok.error()));
  const fs::path old_dir = base / std::string(old_id), new_dir = base / std::string(new_id);
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec)) return outcome(K::NotFound, std::string(old_id));
  if (fs::exists(new_dir, ec) || (ec && ec != std::errc::no_such_file_or_directory))
    return outcome(K::AlreadyExists, std::string(new_id));
  if (info_json::is_live(old_dir)) return outcome(K::Live, std::string(old_id));
  for (const auto& m : list_nested_family(old_dir, old_id))
    if (info_json::is_live(m.path)) return outcome(K::Live, proto::text::to_valid_utf8(m.path.filename().string()));

  fs::rename(old_dir, new_dir, ec);
  if (ec) return outcome(K::Failed, os_text(ec));
  if (auto e = rename_info_id(new_dir, new_id)) return outcome(K::Failed, *e);
  PerchRenameOutcome done{K::Done, {}, {std::string(new_id)}};
  for (const auto& m : list_nested_family(new_dir, old_id)) {
    const std::string name = std::string(new_id) + m.suffix;
    const fs::path to = m.path.parent_path() / name;
    // rename(2) would silently replace an empty directory standing at the new name.
    if (fs::exists(fs::symlink_status(to, ec))) return outcome(K::Failed, os_text(std::make_error_code(std::errc::file_exists)));
    fs::rename(m.path, to, ec);
    if (ec) return outcome(K::Failed, os_text(ec));
    if (auto e = rename_info_id(to, name)) return outcome(K::Failed, *e);
    done.moved.push_back(name);
  }
  return done;
}

}  // namespace qel::store::perch

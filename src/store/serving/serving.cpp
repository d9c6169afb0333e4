/*
 * Keeps the serving registry as a value: a caller reads it from its file, changes it in memory
 * through the register, update, remove or prune functions, and saves it again, so a change that is
 * not saved is lost. Validation runs after reading and before writing, which lets the functions
 * between them rely on the links among entries, name history and counters. Registering a source
 * picks a name from the history, records that name with its base's counter, then appends the
 * entry. Removal and expiry touch the entries alone, so the history still ties a name to its
 * source afterwards. The remaining helpers copy attachments, build URLs, read lifetimes and make
 * ids.
 */
#include "store/serving/serving.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "crypto/random.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/segment.hpp"
#include "store/util/util.hpp"
#include "store/util/store_file.hpp"

namespace qel::store::serving {

using platform::io_error;
using platform::IoKind;
using proto::json::field;
using R = proto::json::Read;

// The table is a function-local static, built on the first call and returned by reference from
// then on.
const proto::json::RecordDef<NameOwner>& NameOwner::json_def() {
  static const proto::json::RecordDef<NameOwner> d{
      "NameOwner", {field("path", &NameOwner::path), field("kind", &NameOwner::kind)}, true};
  return d;
}

const proto::json::RecordDef<ServingRegistry>& ServingRegistry::json_def() {
  static const proto::json::RecordDef<ServingRegistry> d{"ServingRegistry",
                                                         {
                                                             field("schema_version", &ServingRegistry::schema_version),
                                                             field("entries", &ServingRegistry::entries),
                                                             field("next_suffix", &ServingRegistry::next_suffix),
                                                             field("name_owners", &ServingRegistry::name_owners),
                                                         },
                                                         true};
  return d;
}

const proto::json::RecordDef<AttachmentRef>& AttachmentRef::json_def() {
  static const proto::json::RecordDef<AttachmentRef> d{
      "AttachmentRef",
      {field("name", &AttachmentRef::name), field("url", &AttachmentRef::url), field("bytes", &AttachmentRef::bytes)}};
  return d;
}

namespace {

IoError invalid_data(std::string_view text) { return io_error(IoKind::InvalidData, std::string(text)); }
IoError invalid_input(std::string_view text) { return io_error(IoKind::InvalidInput, std::string(text)); }
// Hands the code's value over as an errno, which is what std::filesystem reports on POSIX systems.
IoError fs_error(const std::error_code& ec) {
  IoError e = platform::from_errno(ec.value());
  return e;
}

// Components of a path: separators and "." skipped; the root counts as one.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  // Without a component for the root, "/srv/a" and the relative "srv/a" would compare equal.
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // A trailing separator leaves i and j both at the end; no empty component is added for it.
    if (j > i) {
      std::string_view c = p.substr(i, j - i);
      if (c != ".") out.push_back(c);
    }
    i = j;
  }
  return out;
}

// Whole components are compared from the end, so "/x/myadapters/m/web" does not end with
// "adapters", "m", "web", as a plain text comparison of the last characters might suggest.
bool ends_with_components(std::string_view path, const std::vector<std::string_view>& tail) {
  auto all = components(path);
  if (all.size() < tail.size()) return false;
  for (std::size_t k = 0; k < tail.size(); ++k)
    if (all[all.size() - tail.size() + k] != tail[k]) return false;
  return true;
}

// Stem and extension ("." kept); a "." in the first position does not start one.
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered(std::string_view stem, std::uint64_t n, std::string_view ext) {
  std::string s(stem);
  s += '~';
  s += std::to_string(n);
  s += ext;
  return s;
}

// lstat looks at the path itself, not at a link's target. A path that cannot be examined counts as
// no link, so callers need a check of their own for a missing one.
bool is_link(const Path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Stores what allocate_name returned; both maps must change together or validation refuses the
// registry. The base has an owner afterwards in either case: allocate_name hands out a numbered
// name only when the base is already owned, and otherwise `name` is the base itself.
void record_name(ServingRegistry& reg, std::string_view base, const std::string& name, std::uint64_t counter,
                 std::string_view path, ServedKind kind) {
  reg.next_suffix.insert_or_assign(std::string(base), counter);
  reg.name_owners.insert_or_assign(name, NameOwner{std::string(path), kind});
}

}  // namespace

bool is_reserved_name(std::string_view name) { return proto::is_reserved_served_name(name); }

// Looks for the last '~' of the stem and joins the extension back on: "a~b~3.txt" gives "a~b.txt"
// and 3. "report.pdf~2" gives none, since its '~' lies in the extension, and so does a number of
// 0.
std::optional<std::pair<std::string, std::uint64_t>> numbered_base(std::string_view name) {
  auto [stem, ext] = split_ext(name);
  auto tilde = stem.rfind('~');
  if (tilde == std::string_view::npos) return std::nullopt;
  auto n = platform::parse_u64_decimal(stem.substr(tilde + 1));
  if (!n || *n == 0) return std::nullopt;
  std::string base(stem.substr(0, tilde));
  base += ext;
  return std::pair<std::string, std::uint64_t>{std::move(base), *n};
}

// Judges the text alone; nothing is looked up on disk, so links along the way are not resolved.
bool acceptable_source(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (auto c : components(path))
    if (c == "..") return false;
  return true;
}

// "/srv/a/" and "/srv/./a" are the same path here, while two links to one directory are different
// paths.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::string registry_text(const ServingRegistry& reg) { return proto::store_json::to_pretty(reg); }

// Checks the counters first, then the history, then the entries, since each step relies on the
// ones before it.
std::optional<IoError> validate_registry(const ServingRegistry& reg) {
  if (reg.schema_version != 1) return invalid_data(kSchemaText);
  if (!reg.next_suffix.empty() && reg.name_owners.empty()) return invalid_data(kCounterText);
  // A counter is the next suffix to try and starts at 1, so 0 is refused; its base must itself be
  // a name in the history.
  for (const auto& [base, counter] : reg.next_suffix)
    if (!is_safe_segment(base) || counter == 0 || !reg.name_owners.contains(base)) return invalid_data(kCounterText);
  // A name in the history is either a base with a counter of its own or a numbered name below its
  // base's counter. With "report~2.pdf" in the history, "report.pdf" must have a counter of at
  // least 3.
  for (const auto& [name, owner] : reg.name_owners) {
    if (!is_safe_segment(name) || !acceptable_source(owner.path)) return invalid_data(kHistoryText);
    // This test comes first because a base may look numbered: a source really called
    // "report~1.pdf" has its own counter and needs none for "report.pdf".
    if (reg.next_suffix.contains(name)) continue;
    auto numbered = numbered_base(name);
    if (!numbered) return invalid_data(kNumberedText);
    auto it = reg.next_suffix.find(numbered->first);
    if (it == reg.next_suffix.end() || numbered->second >= it->second) return invalid_data(kNumberedText);
  }
  // Each entry is checked against the ones before it by lookups, not by pairs: a full
  // registry of some thousands of entries is read on every serve request.
  std::set<std::string_view> ids, names;
  std::set<std::vector<std::string_view>> paths;
  std::vector<std::string_view> adapters;
  for (const auto& e : reg.entries) {
    if (e.adapter) {
      // Called with an empty home just to have the adapter's name judged; the path it returns is
      // not used.
      auto rel = perch::adapter_web_root(Path(), *e.adapter);
      if (!rel) return invalid_data(rel.error().text);
      for (auto a : adapters)
        if (a == *e.adapter) return invalid_data(kAdapterRootText);
      if (!ends_with_components(e.path, {"adapters", *e.adapter, "web"})) return invalid_data(kAdapterRootText);
      adapters.push_back(*e.adapter);
    }
    bool bad = e.id.empty() || !acceptable_source(e.path);
    // Ids, served names and paths are each unique among the entries; paths are compared by
    // components, so another spelling of the same path is a duplicate.
    bad = bad || !ids.insert(e.id).second || !names.insert(e.served_name).second ||
          !paths.insert(components(e.path)).second;
    // The history must give the entry's name to the same path and kind, so a name in use cannot be
    // missing from it or belong to another source.
    auto owner = reg.name_owners.find(e.served_name);
    bad = bad || owner == reg.name_owners.end() || !same_path(owner->second.path, e.path) ||
          owner->second.kind != e.kind;
    // An alias needs an adapter, an adapter's entry is a directory, and an alias may not be a
    // reserved name.
    bad = bad || (!e.adapter && e.short_alias) || (e.adapter && e.kind != ServedKind::Dir) ||
          (e.adapter && e.short_alias && is_reserved_name(e.served_name));
    if (bad) return invalid_data(kEntryText);
  }
  return std::nullopt;
}

IoResult<ServingRegistry> read_registry_at(const Path& path) {
  auto bytes = read_state(path);
  if (!bytes) {
    // Not found means an empty registry only when nothing stands at the path itself. Something
    // still there, such as a link whose target is gone, stays an error, so it is not taken for a
    // fresh start and then saved over.
    if (bytes.error().is(IoKind::NotFound) && !platform::fs::exists_no_follow(path)) return ServingRegistry{};
    return std::unexpected(bytes.error());
  }
  auto reg = read_store_record<ServingRegistry>(*bytes);
  if (!reg) return std::unexpected(invalid_data(reg.error().text()));
  if (auto bad = validate_registry(*reg)) return std::unexpected(*bad);
  return std::move(*reg);
}

IoResult<void> save_registry(const ServingRegistry& reg, const Path& path) {
  return save_registry_text(reg, registry_text(reg), path);
}

// Only `reg` is validated while `text` is what gets written, so the text must come from this
// registry in its present state.
IoResult<void> save_registry_text(const ServingRegistry& reg, const std::string& text, const Path& path) {
  if (auto bad = validate_registry(reg)) return std::unexpected(*bad);
  // A bare file name has no parent directory to create.
  if (path.has_parent_path())
    if (auto d = platform::fs::create_dirs(path.parent_path()); !d) return std::unexpected(d.error());
  return save_state(path, text, true);
}

namespace {
// Two passes, so a served name anywhere in the list wins over an id equal to `key` in an earlier
// entry.
std::vector<ServedEntry>::iterator find_entry(ServingRegistry& reg, std::string_view key) {
  for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it)
    if (it->served_name == key) return it;
  for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it)
    if (it->id == key) return it;
  return reg.entries.end();
}
}  // namespace

// The name's owner and counter stay in the history, so the same source can get the name back
// later.
std::optional<ServedEntry> remove_entry(ServingRegistry& reg, std::string_view key) {
  auto it = find_entry(reg, key);
  if (it == reg.entries.end()) return std::nullopt;
  ServedEntry e = std::move(*it);
  reg.entries.erase(it);
  return e;
}

// registered_at_ms is not moved, so a new lifetime still counts from registration: an entry
// registered at 1000 and given 5000 here ends at 6000, however late the update comes.
std::optional<ServedEntry> update_entry(ServingRegistry& reg, std::string_view key,
                                        std::optional<std::uint64_t> ttl_ms, std::optional<std::string> audience,
                                        std::optional<std::string> origin) {
  auto it = find_entry(reg, key);
  if (it == reg.entries.end()) return std::nullopt;
  it->ttl_ms = ttl_ms;
  it->audience = std::move(audience);
  if (origin) it->origin = std::move(origin);
  return *it;
}

// Both lists keep registration order, and the name history is left alone.
std::vector<ServedEntry> prune_expired(ServingRegistry& reg, std::uint64_t now_ms) {
  std::vector<ServedEntry> gone;
  std::vector<ServedEntry> kept;
  for (auto& e : reg.entries) {
    bool expired = false;
    if (e.ttl_ms) {
      // A sum past the 64-bit range is held at the maximum; wrapping round would make a very long
      // lifetime look long over.
      std::uint64_t end = e.registered_at_ms > std::numeric_limits<std::uint64_t>::max() - *e.ttl_ms
                              ? std::numeric_limits<std::uint64_t>::max()
                              : e.registered_at_ms + *e.ttl_ms;
      // The end itself is already expired: registered at 1000 with a lifetime of 5000, an entry is
      // kept at 5999 and goes at 6000.
      expired = now_ms >= end;
    }
    (expired ? gone : kept).push_back(std::move(e));
  }
  reg.entries = std::move(kept);
  return gone;
}

// Changes nothing; the caller records the result. For "report.pdf", the first source gets the base
// with counter 1, a second gets "report~1.pdf" with counter 2, a third "report~2.pdf" with counter
// 3. A source that already owns one of these names gets it again, with the counter unchanged.
IoResult<std::pair<std::string, std::uint64_t>> allocate_name(const ServingRegistry& reg, std::string_view base,
                                                              std::string_view path, ServedKind kind) {
  std::uint64_t counter = 1;
  if (auto it = reg.next_suffix.find(std::string(base)); it != reg.next_suffix.end()) counter = it->second;
  auto held_by_source = [&](const NameOwner& o) { return o.kind == kind && same_path(o.path, path); };
  auto owner = reg.name_owners.find(std::string(base));
  if (owner == reg.name_owners.end() || held_by_source(owner->second))
    return std::pair<std::string, std::uint64_t>{std::string(base), counter};

  auto [stem, ext] = split_ext(base);
  // The base belongs to another source, so look for a numbered name this one was given earlier;
  // with several, the lowest number wins whatever the map's order, in which "~10" sorts before
  // "~2".
  std::optional<std::pair<std::uint64_t, std::string>> best;
  for (const auto& [name, o] : reg.name_owners) {
    if (!held_by_source(o)) continue;
    auto [nstem, next] = split_ext(name);
    if (next != ext) continue;
    auto tilde = nstem.rfind('~');
    if (tilde == std::string_view::npos || nstem.substr(0, tilde) != stem) continue;
    std::string_view num = nstem.substr(tilde + 1);
    auto n = platform::parse_u64_decimal(num, platform::LeadingPlus::Refused);
    // numbered() writes neither a sign nor a leading zero, so "report~02.pdf" is not one of this
    // base's numbered names.
    if (!n || (num.size() > 1 && num.front() == '0')) continue;
    if (n && (!best || *n < best->first)) best = std::pair<std::uint64_t, std::string>{*n, name};
  }
  if (best) return std::pair<std::string, std::uint64_t>{best->second, counter};

  // Stops short of the largest value so that n + 1 always fits; a counter already there means the
  // suffixes are used up.
  for (std::uint64_t n = counter; n < std::numeric_limits<std::uint64_t>::max(); ++n) {
    std::string candidate = numbered(stem, n, ext);
    // A number can be taken although the counter has not reached it, when a source's own name was
    // "report~1.pdf"; the search then moves on to "report~2.pdf".
    if (!reg.name_owners.contains(candidate)) return std::pair<std::string, std::uint64_t>{candidate, n + 1};
  }
  return std::unexpected(io_error(IoKind::Other, std::string(kExhaustedText)));
}

IoResult<ServedEntry> register_source(ServingRegistry& reg, const Path& path, std::optional<std::string> wanted,
                                      std::optional<std::string> origin, std::uint64_t now_ms) {
  const std::string p = path.string();
  if (!acceptable_source(p)) return std::unexpected(invalid_input(kSourcePathText));
  // Comes before any look at the disk or at `wanted`, so a registered path gives its entry even if
  // the source is gone or another name is asked for.
  for (const auto& e : reg.entries)
    if (same_path(e.path, p)) return e;
  std::string base;
  if (wanted) {
    base = *wanted;
  } else {
    auto comps = components(p);
    // The root alone has one component and no name to serve it under.
    if (comps.size() < 2 || !platform::utf8::is_valid_utf8(comps.back())) return std::unexpected(invalid_input(kNameText));
    base = std::string(comps.back());
  }
  if (!is_safe_segment(base)) return std::unexpected(invalid_input(kNameText));
  std::error_code ec;
  // Looks at the path without following it, so a link is refused instead of its target being
  // served.
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec) return std::unexpected(fs_error(ec));
  if (std::filesystem::is_symlink(st)) return std::unexpected(invalid_input(kSourceKindText));
  ServedKind kind = std::filesystem::is_directory(st) ? ServedKind::Dir : ServedKind::File;
  auto name = allocate_name(reg, base, p, kind);
  if (!name) return std::unexpected(name.error());
  // The registry changes from here on, after the last error return, so a refused source leaves it
  // as it was.
  record_name(reg, base, name->first, name->second, p, kind);
  ServedEntry e;
  e.id = new_uuid();
  e.kind = kind;
  e.path = p;
  e.served_name = name->first;
  e.registered_at_ms = now_ms;
  e.origin = std::move(origin);
  reg.entries.push_back(e);
  return e;
}

// The owner of the name is the snapshot's path, so two snapshots do not share a name: if
// "photo.png" is held in the history by an earlier one, the next gets "photo~1.png", even when the
// earlier entry has expired. Registering one snapshot twice makes duplicate paths, which
// validation refuses on saving.
IoResult<ServedEntry> register_attachment(ServingRegistry& reg, const Path& snapshot, std::string_view base,
                                          std::optional<std::string> origin, std::uint64_t ttl_ms,
                                          std::optional<std::string> audience, std::uint64_t now_ms) {
  const std::string p = snapshot.string();
  if (!acceptable_source(p)) return std::unexpected(invalid_input(kSnapshotPathText));
  if (!is_safe_segment(base)) return std::unexpected(invalid_input(kNameText));
  std::error_code ec;
  auto st = std::filesystem::status(snapshot, ec);
  if (ec) return std::unexpected(fs_error(ec));
  // status() follows links, so a link to a regular file would pass the type test; is_link rules it
  // out.
  if (is_link(snapshot) || !std::filesystem::is_regular_file(st))
    return std::unexpected(invalid_input(kSnapshotKindText));
  auto name = allocate_name(reg, base, p, ServedKind::Attachment);
  if (!name) return std::unexpected(name.error());
  record_name(reg, base, name->first, name->second, p, ServedKind::Attachment);
  ServedEntry e;
  e.id = new_uuid();
  e.kind = ServedKind::Attachment;
  e.path = p;
  e.served_name = name->first;
  e.registered_at_ms = now_ms;
  e.ttl_ms = ttl_ms;
  e.audience = std::move(audience);
  e.origin = std::move(origin);
  reg.entries.push_back(e);
  return e;
}

IoResult<ServedEntry> register_adapter_web(ServingRegistry& reg, const Path& web_root, std::string_view adapter,
                                           const std::optional<std::string>& short_name, std::uint64_t now_ms) {
  if (!perch::is_safe_adapter_name(adapter))
    return std::unexpected(invalid_input("adapter name is not one safe path segment"));
  const std::string p = web_root.string();
  if (!acceptable_source(p) || !ends_with_components(p, {"adapters", adapter, "web"}))
    return std::unexpected(invalid_input("adapter web root must be its core-owned adapters/<adapter>/web directory"));
  if (short_name && (!is_safe_segment(*short_name) || is_reserved_name(*short_name)))
    return std::unexpected(invalid_input("adapter.web_short_path must be a safe, non-reserved served name"));
  // Runs before the search by adapter name, so that repeating a registration returns the entry
  // instead of the error for an adapter that already has a root.
  for (const auto& e : reg.entries) {
    if (!same_path(e.path, p)) continue;
    if (e.adapter && *e.adapter == adapter) return e;
    return std::unexpected(io_error(IoKind::AlreadyExists, "adapter web directory is already registered by another owner"));
  }
  for (const auto& e : reg.entries)
    if (e.adapter && *e.adapter == adapter)
      return std::unexpected(io_error(IoKind::AlreadyExists, "adapter already has a served root"));
  std::error_code ec;
  // With an error code, is_directory answers false on failure instead of throwing, so a missing
  // directory gets this refusal too.
  if (is_link(web_root) || !std::filesystem::is_directory(web_root, ec))
    return std::unexpected(invalid_input("adapter web root must be a directory"));
  auto e = register_source(reg, web_root, short_name ? *short_name : std::string(adapter), std::nullopt, now_ms);
  if (!e) return std::unexpected(e.error());
  // The loop above found no entry with this path, so register_source has appended a new one and it
  // is the last. The adapter's fields must be set on the stored entry, since `e` is a copy.
  reg.entries.back().adapter = std::string(adapter);
  reg.entries.back().short_alias = short_name.has_value();
  return reg.entries.back();
}

IoResult<std::pair<Path, std::uint64_t>> snapshot_attachment(const Path& home, const Path& file) {
  // Judged without following a link; only a regular file is copied, so a FIFO or a
  // device cannot stall the copy.
  std::error_code ec;
  auto st = std::filesystem::symlink_status(file, ec);
  if (ec) return std::unexpected(fs_error(ec));
  if (!std::filesystem::is_regular_file(st)) return std::unexpected(invalid_input(kAttachmentKindText));
  Path dir = perch::serve_snapshots_dir_in(home);
  if (auto d = platform::fs::create_dirs(dir); !d) return std::unexpected(d.error());
  Path copy = dir / new_uuid();
  // With copy_options::none an existing target is an error, so a snapshot already there is not
  // overwritten.
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::none, ec);
  if (ec) {
    std::filesystem::remove(copy, ec);
    return std::unexpected(fs_error(ec));
  }
  // Measured on the copy, so the size fits the bytes that were kept even if the source changes
  // meanwhile.
  auto size = std::filesystem::file_size(copy, ec);
  if (ec) {
    // Taken before the removal, which sets `ec` anew.
    IoError err = fs_error(ec);
    std::filesystem::remove(copy, ec);
    return std::unexpected(err);
  }
  return std::pair<Path, std::uint64_t>{copy, size};
}

// Works byte by byte: a space becomes "%20" and a two-byte UTF-8 letter two escapes. "/" becomes
// "%2F", so a name stays one segment of the URL.
std::string escape_name(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char shifted right would index before the start of
  // `hex`.
  for (unsigned char c : text) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string node_base_url(std::string_view label, std::uint16_t port) {
  std::string lower(label);
  // Lowered before escaping, so the escapes keep their upper-case digits: "Node One" ends as
  // "node%20one".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return "http://localhost:" + std::to_string(port) + "/" + escape_name(lower);
}

std::string entry_url_path(std::string_view label, std::uint16_t port, const ServedEntry& entry) {
  std::string url = node_base_url(label, port);
  // An adapter's URL is built from the adapter's name, so it stays the same when its served name
  // had to be numbered.
  if (entry.adapter) return url + "/a/" + escape_name(*entry.adapter) + "/";
  url += "/f/" + escape_name(entry.served_name);
  if (entry.kind == ServedKind::Dir) url += "/";
  return url;
}

// "5m" gives 5 * 60000 = 300000. Space around the text is dropped but not inside it: "5 m" has the
// unit " m", which is unknown, as is an upper-case "5M".
qel::Result<std::uint64_t, std::string> parse_ttl(std::string_view raw) {
  std::string text(proto::text::trim(raw));
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Digits to the very end mean no unit; empty text lands here as well.
  if (digits == text.size()) return std::unexpected("ttl needs a unit (s, m, h, d): " + text);
  auto count = platform::parse_u64_decimal(std::string_view(text).substr(0, digits), platform::LeadingPlus::Refused);
  if (!count) return std::unexpected("ttl must start with a count: " + text);
  std::string unit = text.substr(digits);
  // 0 stands for an unknown unit.
  std::uint64_t scale = unit == "s" ? 1000 : unit == "m" ? 60000 : unit == "h" ? 3600000 : unit == "d" ? 86400000 : 0;
  if (scale == 0) return std::unexpected("unknown ttl unit " + unit + " (want s, m, h, d)");
  // Dividing the limit tests for overflow before the multiplication could wrap.
  if (*count == 0 || *count > std::numeric_limits<std::uint64_t>::max() / scale)
    return std::unexpected("ttl out of range: " + text);
  return *count * scale;
}

std::string new_uuid() {
  std::uint8_t b[16];
  crypto::random::fill(b);
  // Fixes the version and variant bits and leaves the others random: a seventh byte of a7 becomes
  // 47, a ninth byte of f3 becomes b3.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return s;
}

}  // namespace qel::store::serving

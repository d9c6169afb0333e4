#include "store/access/access.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "store/access/access_decision.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/access/surfaces.hpp"
#include "store/trust/trust_files.hpp"

namespace qel::store::access {

namespace {

using Loaded = qel::Result<AccessStore, AccessStoreError>;

// The mint lock and the paths this process minted. A second disappearance of a file
// this process minted becomes an error instead of a second silent mint.
std::mutex& mint_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Path>& minted_paths() {
  static std::vector<Path> v;
  return v;
}

AccessStoreError error_at(const Path& path, std::string cause) {
  return AccessStoreError{path.string(), std::move(cause)};
}

// The refusal for a store this process minted that has since gone missing; the caller
// holds the mint mutex.
std::optional<AccessStoreError> vanished_after_mint(const Path& path) {
  const auto& minted = minted_paths();
  if (std::find(minted.begin(), minted.end(), path) == minted.end()) return std::nullopt;
  return error_at(path, "store was minted by this process and has since gone missing");
}

std::string minted_line(const Path& path) {
  return "ACCESS_STORE_MINTED " + path.string() +
         " \xE2\x80\x94 no access store was present at first load in this process, so an EMPTY "
         "baseline was written (everything open that the chain leaves open). If this node had "
         "access rules, they are GONE: the store was removed while the daemon was down, and this "
         "mint replaced it. Re-apply them (`qel endpoint access ...`); a restart cannot tell a "
         "wipe from a first boot.";
}

std::string retired_line(const RetiredSurface& r) {
  return "ACCESS_SURFACE_RETIRED " + std::string(r.name) +
         " \xE2\x80\x94 a stored rule or mode entry names this surface, which no longer exists: " +
         std::string(r.reason) +
         ". The entry is KEPT and governs nothing (a retired id is legal exactly as an unminted "
         "one is). Remove it when you are ready (`qel endpoint access remove ...`).";
}

void report_retired_surfaces(const AccessStore& s) {
  std::set<std::string_view> names;
  auto note = [&](std::string_view name) {
    if (auto r = retired_surface(name)) names.insert(r->name);
  };
  auto rules = [&](const std::vector<AccessRule>& list) {
    for (auto& r : list)
      for (auto& surface : r.surfaces) note(surface);
  };
  auto modes = [&](const Modes& m) {
    for (auto& [key, mode] : m.per_surface) note(key);
  };
  for (auto& acl : s.endpoints) {
    rules(acl.rules);
    modes(acl.modes);
  }
  rules(s.node.rules);
  modes(s.node.modes);
  for (auto& c : s.captured_subnets) modes(c.modes);
  for (auto name : names)
    if (auto r = retired_surface(name)) proto::oneline::emit(retired_line(*r));
}

Loaded parse_loaded(const Path& path, std::string_view text) {
  auto parsed = parse_access_store(text);
  if (!parsed) return std::unexpected(error_at(path, parsed.error().text()));
  fold_legacy_entries(*parsed);
  report_retired_surfaces(*parsed);
  return std::move(*parsed);
}

Loaded read_existing_or(const Path& path, const std::function<Loaded()>& on_missing) {
  auto text = trust_files::read_utf8(path);
  if (text) return parse_loaded(path, *text);
  if (text.error().is(platform::IoKind::NotFound)) return on_missing();
  return std::unexpected(error_at(path, text.error().text));
}

// Lock order everywhere: the file's update lock first, then the mint mutex.
Loaded mint(const Path& path, bool update_lock_held) {
  std::optional<platform::FileLock> held;
  if (!update_lock_held) {
    // Without the lock a baseline written here could land over a change another
    // process saved between our read and this write. If the lock cannot be had the
    // mint goes ahead as before.
    if (auto lock = lock_for_update(path)) held = std::move(*lock);
  }
  std::lock_guard guard(mint_mutex());
  return read_existing_or(path, [&]() -> Loaded {
    if (auto gone = vanished_after_mint(path)) return std::unexpected(std::move(*gone));
    AccessStore baseline;
    if (auto w = write_store_at(baseline, path); !w)
      return std::unexpected(error_at(path, "could not mint the baseline store: " + w.error().text));
    minted_paths().push_back(path);
    // On a state home that held nothing yet there were no rules to lose; an identity
    // directory gone from a home that holds other state may have held some.
    if (!perch::identity_dir_created_here() || !perch::home_held_nothing()) proto::oneline::emit(minted_line(path));
    baseline.version = 2;
    return baseline;
  });
}

Loaded read_impl(const Path& path, bool update_lock_held) {
  return read_existing_or(path, [&] { return mint(path, update_lock_held); });
}

}  // namespace

Path store_path() { return perch::trust_dir() / "access.json"; }

qel::Result<AccessStore, AccessStoreError> load_store() { return read_store_at(store_path()); }

AccessStore load_store_or_empty() {
  const auto path = store_path();
  // A view reads what is there: a missing store is an empty one, and only the first
  // load that means to use the store writes its baseline.
  auto s = read_existing_or(path, [&]() -> Loaded {
    std::lock_guard guard(mint_mutex());
    if (auto gone = vanished_after_mint(path)) return std::unexpected(std::move(*gone));
    AccessStore empty;
    empty.version = 2;
    return empty;
  });
  if (s) return std::move(*s);
  AccessStore husk;
  husk.husk = std::move(s.error());
  return husk;
}

qel::Result<AccessStore, AccessStoreError> read_store_at(const Path& path) {
  return read_impl(path, false);
}

IoResult<void> save_store(const AccessStore& store) {
  // Under the update lock, so that a baseline being minted (which holds it from its
  // read to its write) cannot land over what is saved here. Without the lock the save
  // goes ahead as before.
  const auto path = store_path();
  auto lock = lock_for_update(path);
  return write_store_at(store, path);
}

std::string husk_refusal_text(std::string_view path, std::string_view cause) {
  return "ACCESS_HUSK_UNWRITABLE: refusing to write " + std::string(path) +
         " from an empty document \xE2\x80\x94 the store could not be read (" + std::string(cause) +
         "), so this write would replace every rule it holds with nothing. Repair the file, or "
         "move it aside to start from an empty store on purpose; nothing was written.";
}

IoResult<void> write_store_at(const AccessStore& store, const Path& path) {
  if (store.husk)
    return std::unexpected(platform::io_error(
        platform::IoKind::InvalidData, husk_refusal_text(store.husk->path, store.husk->cause)));
  return trust_files::save(path, access_store_text(store), false);
}

qel::Result<void, UpdateError> modify(const Change& change) {
  return modify_at(store_path(), change);
}

qel::Result<void, UpdateError> modify_at(const Path& path, const Change& change) {
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(UpdateError{UpdateError::Kind::Lock, lock.error().text});
  auto store = read_impl(path, true);
  if (!store) return std::unexpected(UpdateError{UpdateError::Kind::Unreadable, store.error().text()});
  auto changed = change(*store);
  if (!changed) return std::unexpected(UpdateError{UpdateError::Kind::Refused, changed.error()});
  if (!*changed) return {};
  if (auto w = write_store_at(*store, path); !w)
    return std::unexpected(UpdateError{UpdateError::Kind::Write, w.error().text});
  return {};
}

void fold_legacy_entries(AccessStore& store) {
  auto entries = std::exchange(store.entries, {});
  for (auto& entry : entries) {
    EndpointAcl& acl = acl_entry(store, entry.endpoint);
    for (auto& node : entry.nodes) {
      const bool present = std::any_of(acl.rules.begin(), acl.rules.end(), [&](const AccessRule& r) {
        auto* n = std::get_if<Subject::Node>(&r.subject.value);
        return n && n->node == node && r.decision == RuleDecision::Allow;
      });
      if (present) continue;
      acl.rules.push_back(AccessRule{Subject::Node{node}, {}, RuleOrigin::Any,
                                     RuleProvenance::Manual, RuleDecision::Allow});
    }
    acl.modes.all = Mode::Closed;
  }
  store.version = 2;
}

EndpointAcl& acl_entry(AccessStore& store, std::string_view endpoint) {
  for (auto& acl : store.endpoints)
    if (acl.endpoint == endpoint) return acl;
  store.endpoints.push_back(EndpointAcl{std::string(endpoint), {}, {}});
  return store.endpoints.back();
}

const EndpointAcl* find_acl(const AccessStore& store, std::string_view endpoint) {
  for (auto& acl : store.endpoints)
    if (acl.endpoint == endpoint) return &acl;
  return nullptr;
}

std::optional<Mode> captured_subnet_mode(const AccessStore& store, std::string_view subnet) {
  for (auto& c : store.captured_subnets)
    if (c.subnet == subnet) return c.modes.all;
  return std::nullopt;
}

std::optional<Mode> node_surface_mode(const AccessStore& store, std::string_view surface) {
  return store.node.modes.mode_for(surface);
}

bool posture_closes(const AccessStore& store, std::string_view endpoint, std::string_view surface) {
  if (auto* acl = find_acl(store, endpoint))
    if (auto m = effective_mode(acl->modes, surface)) return *m == Mode::Closed;
  if (auto m = effective_mode(store.node.modes, surface)) return *m == Mode::Closed;
  bool closed = false;
  for (auto& c : store.captured_subnets)
    if (auto m = effective_mode(c.modes, surface); m && *m == Mode::Closed) closed = true;
  return closed;
}

bool endpoint_may_admit_node(const AccessStore& store, std::string_view endpoint,
                             std::string_view surface) {
  if (store.endpoints_can_grant_nodes) return *store.endpoints_can_grant_nodes;
  return !posture_closes(store, endpoint, surface);
}

}  // namespace qel::store::access

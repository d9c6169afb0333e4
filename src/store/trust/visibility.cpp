/*
 * Keeps the visibility rules as one JSON record on disk and answers hide and sync questions from a
 * copy in memory. Reading turns a missing or damaged file into the empty store, so the writing
 * paths ask damage_at first and refuse to replace a damaged file. modify_at is the locked path:
 * check, read, change, save. The functions that take a VisibilityStore& edit only that value, and
 * their edits last only once the caller saves it.
 */
#include "store/trust/visibility.hpp"

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/util/util.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

const proto::json::RecordDef<VisibilityStore>& VisibilityStore::json_def() {
  using namespace proto::json;
  // Read::Defaulted lets a record leave a member out: that map is then empty and the rest still
  // reads.
  static const RecordDef<VisibilityStore> d{
      "VisibilityStore",
      {
          field("default_hide", &VisibilityStore::default_hide, Read::Defaulted),
          field("overrides", &VisibilityStore::overrides, Read::Defaulted),
          field("sync_subnets", &VisibilityStore::sync_subnets, Read::Defaulted),
      }};
  return d;
}

}  // namespace qel::store

namespace qel::store::visibility {

namespace {

subnet::SubnetStoreError io(std::string text) {
  return subnet::SubnetStoreError{subnet::SubnetStoreError::Kind::Io, std::move(text)};
}

}  // namespace

VisibilityStore load() { return read_at(perch::visibility_path()); }

VisibilityStore read_at(const Path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto r = read_store_record<VisibilityStore>(*text);
  if (!r) return {};
  return std::move(*r);
}

subnet::Result<void> save(const VisibilityStore& store) { return save_at(perch::visibility_path(), store); }

std::optional<std::string> damage_at(const Path& path) {
  return record_file_damage<VisibilityStore>(path, "visibility store");
}

std::optional<std::string> damage() { return damage_at(perch::visibility_path()); }

// Takes no lock itself. A caller that loaded the store earlier can overwrite a change saved in
// between; modify_at holds the lock across both steps.
subnet::Result<void> save_at(const Path& path, const VisibilityStore& store) {
  // What a reader made of a damaged file is the empty store: saving it would drop
  // every override the file holds.
  if (auto damaged = damage_at(path))
    return std::unexpected(subnet::SubnetStoreError{subnet::SubnetStoreError::Kind::Unreadable, unwritten(*damaged)});
  // A bare file name has no parent path, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto r = platform::fs::create_dirs(path.parent_path()); !r) return std::unexpected(io(r.error().text));
  }
  if (auto r = save_state(path, proto::store_json::to_pretty(store), false); !r)
    return std::unexpected(io(r.error().text));
  return {};
}

subnet::Result<void> modify(const std::function<bool(VisibilityStore&)>& change) {
  return modify_at(perch::visibility_path(), change);
}

subnet::Result<void> modify_at(const Path& path, const std::function<bool(VisibilityStore&)>& change) {
  // The lock is a local held until return, so the read, the change and the save all fall under it.
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(io(lock.error().text));
  // Checked before `change` runs, which would otherwise work on the empty store that read_at gives
  // for a damaged file.
  if (auto damaged = damage_at(path))
    return std::unexpected(subnet::SubnetStoreError{subnet::SubnetStoreError::Kind::Unreadable, unwritten(*damaged)});
  VisibilityStore store = read_at(path);
  // On false, edits already made to the local store are dropped with it.
  if (!change(store)) return {};
  return save_at(path, store);
}

void set_sync_subnets(VisibilityStore& store, std::string_view endpoint, std::vector<std::string> subnets) {
  store.sync_subnets.insert_or_assign(std::string(endpoint), std::move(subnets));
}

// An entry that exists counts even when its list is empty: an endpoint set to [] stays at [] and
// the result is false.
bool add_sync_subnet_if_absent(VisibilityStore& store, std::string_view endpoint, std::string_view subnet) {
  auto [it, added] = store.sync_subnets.try_emplace(std::string(endpoint));
  if (added) it->second.push_back(std::string(subnet));
  return added;
}

// No value means no rule, while false is an explicit "shown", which is_hidden lets win over
// hide_new.
std::optional<bool> override_for(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet) {
  auto e = store.overrides.find(std::string(endpoint));
  if (e == store.overrides.end()) return std::nullopt;
  auto s = e->second.find(std::string(subnet));
  if (s == e->second.end()) return std::nullopt;
  return s->second;
}

// With hide_new true, an override of false gives shown; without an override the endpoint is hidden
// even if its default_hide is false.
bool is_hidden(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet, bool hide_new) {
  if (auto o = override_for(store, endpoint, subnet)) return *o;
  if (hide_new) return true;
  if (auto d = store.default_hide.find(std::string(endpoint)); d != store.default_hide.end()) return d->second;
  return false;
}

bool syncs_to(const VisibilityStore& store, std::string_view endpoint, std::string_view subnet, bool hide_new) {
  // An override decides hidden or shown before the subnet's and the endpoint's
  // defaults, just as for is_hidden; a shown endpoint syncs only where it is listed.
  if (is_hidden(store, endpoint, subnet, hide_new)) return false;
  auto it = store.sync_subnets.find(std::string(endpoint));
  return it != store.sync_subnets.end() && std::find(it->second.begin(), it->second.end(), subnet) != it->second.end();
}

bool forget_endpoint(VisibilityStore& store, std::string_view endpoint) {
  const std::string id(endpoint);
  // Joined with + so that all three erases run; || would stop at the first map that held the
  // endpoint.
  const std::size_t removed = store.default_hide.erase(id) + store.overrides.erase(id) + store.sync_subnets.erase(id);
  return removed > 0;
}

}  // namespace qel::store::visibility

namespace qel::store {

SubnetVisibility load_subnets_and_visibility() {
  SubnetVisibility out;
  // The flag kept beside each name is what is_hidden and syncs_to take as hide_new.
  for (const auto& rec : subnet::load_store().subnets) out.subnets.emplace_back(rec.name, rec.hide_new_endpoints);
  out.visibility = visibility::load();
  return out;
}

}  // namespace qel::store

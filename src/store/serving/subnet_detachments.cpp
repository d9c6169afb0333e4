/*
 * Keeps the set of detached subnets as a sorted, duplicate-free name list, so that lookups can
 * search it by halves. Reading distinguishes a missing file, which is the empty set, from a
 * damaged one, which sets `every` and makes each subnet count as detached. Writers go through the
 * `modify` pair, which holds the update lock across reading, changing and saving; the `save` pair
 * takes no lock itself.
 */
#include "store/serving/subnet_detachments.hpp"

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_file.hpp"
#include "store/util/store_lock.hpp"
#include "store/util/util.hpp"

namespace qel::store {

const proto::json::RecordDef<SubnetDetachments>& SubnetDetachments::json_def() {
  using proto::json::field;
  // Only `detached` is mapped, so `every` stays in memory and never reaches the file.
  static const proto::json::RecordDef<SubnetDetachments> d{
      "AttachmentStore", {field("detached", &SubnetDetachments::detached, proto::json::Read::Defaulted)}};
  return d;
}

}  // namespace qel::store

namespace qel::store::subnet_detachments {

namespace {

// std::unique drops only neighbouring equals, so the sort must come first: {"b", "a", "b"} becomes
// {"a", "b", "b"}, then {"a", "b"}.
void normalise(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

SubnetDetachments from_names(const std::vector<std::string>& names) {
  SubnetDetachments s{names};
  normalise(s.detached);
  return s;
}

// Relies on the list being sorted: the lower bound is both the place to look and the place to
// insert. With {"a", "c"}, detaching "b" stops at "c" and inserts before it; asking again finds
// "b" present and returns false.
bool set_detached(SubnetDetachments& store, std::string_view name, bool detached) {
  auto it = std::lower_bound(store.detached.begin(), store.detached.end(), name);
  bool present = it != store.detached.end() && *it == name;
  if (detached == present) return false;
  if (detached) store.detached.insert(it, std::string(name));
  else store.detached.erase(it);
  return true;
}

bool is_detached(const SubnetDetachments& store, std::string_view name) {
  return store.every || std::binary_search(store.detached.begin(), store.detached.end(), name);
}

void filter_attached(const SubnetDetachments& store, std::vector<SubnetRecord>& records) {
  std::erase_if(records, [&](const SubnetRecord& r) { return is_detached(store, r.name); });
}

SubnetDetachments read_at(const Path& path) {
  SubnetDetachments out;
  // The callback returns the reason the text is no record, or nullopt once `out` is filled, so
  // read failures and parse failures arrive in one `cause`.
  auto cause = unreadable_cause(path, [&](std::string_view text) -> std::optional<std::string> {
    auto s = read_store_record<SubnetDetachments>(text);
    if (!s) return s.error().text();
    out = std::move(*s);
    return std::nullopt;
  });
  if (cause) return SubnetDetachments{{}, true};
  // The file's order is not relied on: an unsorted list would make the binary search miss names.
  normalise(out.detached);
  return out;
}

SubnetDetachments load() { return read_at(perch::attachment_path()); }

std::optional<std::string> damage_at(const Path& path) {
  return record_file_damage<SubnetDetachments>(path, "attachment store");
}

std::optional<std::string> damage() { return damage_at(perch::attachment_path()); }

qel::Result<void, platform::IoError> save_at(const Path& path, const SubnetDetachments& store) {
  // Saving what a reader made of a damaged file would undo every detach it holds.
  if (auto damaged = damage_at(path)) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, unwritten(*damaged)));
  if (auto d = platform::fs::create_dirs(path.parent_path()); !d) return d;
  return save_state(path, proto::store_json::to_pretty(store), false);
}

qel::Result<void, platform::IoError> save(const SubnetDetachments& store) {
  return save_at(perch::attachment_path(), store);
}

// The lock comes before the first read, so two writers using it cannot both start from the same
// old set and lose one change. It is held until return, past the save.
qel::Result<void, platform::IoError> modify_at(const Path& path, const std::function<bool(SubnetDetachments&)>& change) {
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(lock.error());
  if (auto damaged = damage_at(path)) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, unwritten(*damaged)));
  auto store = read_at(path);
  if (!change(store)) return {};
  return save_at(path, store);
}

qel::Result<void, platform::IoError> modify(const std::function<bool(SubnetDetachments&)>& change) {
  return modify_at(perch::attachment_path(), change);
}

}  // namespace qel::store::subnet_detachments

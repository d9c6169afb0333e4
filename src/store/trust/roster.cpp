#include "store/trust/roster.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/util/util.hpp"
#include "store/identity/machine_id.hpp"
#include "store/identity/node_key.hpp"

namespace qel::store {

namespace {

bool same_pair(const RosterEntry& r, std::string_view subnet, std::string_view pubkey_hex) {
  return r.subnet == subnet && r.pubkey_hex == pubkey_hex;
}
bool same_pair(const Tombstone& t, std::string_view subnet, std::string_view pubkey_hex) {
  return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
}
bool same_pair(const Readmission& a, std::string_view subnet, std::string_view pubkey_hex) {
  return a.subnet == subnet && a.pubkey_hex == pubkey_hex;
}

template <class Mark>
std::size_t erase_pair(std::vector<Mark>& marks, std::string_view subnet, std::string_view pubkey_hex) {
  return std::erase_if(marks, [&](const Mark& m) { return same_pair(m, subnet, pubkey_hex); });
}

// A stamp as seconds; one that does not read as a number is the earliest.
std::uint64_t stamp_secs(std::string_view stamp) { return platform::parse_u64_decimal(stamp).value_or(0); }

// The latest stamp among the pair's tombstones; none when it has none.
std::optional<std::uint64_t> latest_stone(const std::vector<Tombstone>& stones, std::string_view subnet,
                                          std::string_view key) {
  std::optional<std::uint64_t> latest;
  for (const auto& t : stones)
    if (same_pair(t, subnet, key)) latest = std::max(latest.value_or(0), stamp_secs(t.stamp));
  return latest;
}

// Whether a readmission under `epoch` is late enough for `t`: after the epoch the
// removal was made under. Where that is not known the key may hold any seed held here,
// so none lifts it until a member says which; a prune here is no removal, and any does.
bool epoch_lifts(std::uint64_t epoch, const Tombstone& t) {
  if (t.local) return true;
  return t.epoch != 0 && epoch > t.epoch;
}

// The latest of the pair's tombstones that is no prune here; none when it has none.
const Tombstone* latest_removal(const std::vector<Tombstone>& stones, std::string_view subnet, std::string_view key) {
  const Tombstone* latest = nullptr;
  for (const auto& t : stones)
    if (same_pair(t, subnet, key) && !t.local && (!latest || stamp_secs(t.stamp) >= stamp_secs(latest->stamp)))
      latest = &t;
  return latest;
}

// The lower of two epochs that are known (not 0).
std::uint64_t lower_known(std::uint64_t a, std::uint64_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// `held` meets `t`, another word on the same removal: a known epoch replaces one that
// was not, and of two the higher stands. A tombstone names no maker and is signed by
// nobody, so no word can be told for the maker's; a member passes the maker's on as it
// came, the earlier build lowered one past the seed it held to that seed, and none is
// taken past the bound removal::date_arrival sets. True when `held` changed.
bool take_word(Tombstone& held, const Tombstone& t) {
  const Tombstone before = held;
  if (t.epoch != 0 || held.epoch != 0) {
    held.epoch = std::max(held.epoch, t.epoch);
    held.arrival_epoch = 0;
  } else {
    held.arrival_epoch = lower_known(held.arrival_epoch, t.arrival_epoch);
  }
  return held != before;
}

// A text field of the signed text: its length, then itself, so no two records read alike.
void put_field(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += '\n';
}

}  // namespace

UpsertOutcome RosterStore::upsert_member(RosterEntry row) {
  for (auto& r : members) {
    if (!same_pair(r, row.subnet, row.pubkey_hex)) continue;
    if (r.lease_epoch < row.lease_epoch) {
      r = std::move(row);
      return UpsertOutcome::Replaced;
    }
    return UpsertOutcome::Stale;
  }
  members.push_back(std::move(row));
  return UpsertOutcome::Added;
}

void RosterStore::merge_rows(const std::vector<RosterEntry>& rows, const std::vector<Tombstone>& stones,
                             const std::vector<Readmission>& back) {
  // A few rows are cheaper to look up one by one than to index the whole roster for.
  if (rows.size() <= 8) {
    for (const auto& r : rows) (void)upsert_member(r);
  } else {
    merge_many_rows(rows);
  }
  for (const auto& t : stones) (void)take_tombstone(t);
  auto take_back = [this](Readmission a) {
    for (const auto& t : tombstones)
      if (same_pair(t, a.subnet, a.pubkey_hex) && !readmission::outranks(a, t)) return;
    // What it lifts here, passed on with it where it came without.
    if (const auto* t = latest_removal(tombstones, a.subnet, a.pubkey_hex); t && a.lifted_epoch == 0) {
      a.lifted_stamp = t->stamp;
      a.lifted_epoch = t->epoch;
    }
    (void)clear_tombstone(a.subnet, a.pubkey_hex);
    for (auto& r : readmissions)
      if (same_pair(r, a.subnet, a.pubkey_hex)) {
        if (stamp_secs(r.stamp) < stamp_secs(a.stamp)) r = a;
        return;
      }
    readmissions.push_back(a);
  };
  for (const auto& a : back) take_back(a);
}

void RosterStore::merge_many_rows(const std::vector<RosterEntry>& rows) {
  // One row per pair: the first in file order is the one upsert_member meets.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> at;
  const auto key = [](const auto& r) { return std::pair<std::string_view, std::string_view>(r.subnet, r.pubkey_hex); };
  // Reserved first: the table's views point into the rows, which must not move.
  members.reserve(members.size() + rows.size());
  for (std::size_t i = members.size(); i-- > 0;) at[key(members[i])] = i;
  for (const auto& row : rows) {
    if (auto it = at.find(key(row)); it != at.end()) {
      auto& r = members[it->second];
      // The key's views point into the row being replaced: the pair stays the same.
      if (r.lease_epoch < row.lease_epoch) {
        at.erase(it);
        r = row;
        at[key(r)] = static_cast<std::size_t>(&r - members.data());
      }
      continue;
    }
    const std::size_t i = members.size();
    members.push_back(row);
    at[key(members[i])] = i;
  }
}

bool RosterStore::take_tombstone(const Tombstone& t) {
  // A removal older than an admission held here is past; one at or after it ends it. The
  // admission was checked against the removals held when it came: a peer that never
  // takes admissions keeps offering the removal it lifted.
  if (const auto* a = find_readmission(t.subnet, t.pubkey_hex)) {
    if (stamp_secs(a->stamp) > stamp_secs(t.stamp)) return false;
    (void)erase_pair(readmissions, t.subnet, t.pubkey_hex);
  }
  auto held = std::find_if(tombstones.begin(), tombstones.end(),
                           [&](const Tombstone& h) { return same_pair(h, t.subnet, t.pubkey_hex); });
  if (held == tombstones.end()) {
    tombstones.push_back(t);
    return true;
  }
  // A prune here is no word on the removal: the peer's stands, and is handed on.
  if (held->local) {
    *held = t;
    return true;
  }
  const auto had = stamp_secs(held->stamp), comes = stamp_secs(t.stamp);
  if (comes < had) return false;
  if (comes == had) return take_word(*held, t);
  // A revoke again: the new removal in place of the old.
  (void)erase_pair(tombstones, t.subnet, t.pubkey_hex);
  tombstones.push_back(t);
  return true;
}

void RosterStore::record_member(std::string_view subnet, std::string_view pubkey_hex,
                                std::string label, std::string machine_id,
                                std::optional<proto::json::JsonValue> address,
                                std::string last_seen, std::uint64_t lease_epoch) {
  RosterEntry row{std::string(pubkey_hex), std::string(subnet), std::move(label),
                  std::move(machine_id), std::move(address), std::move(last_seen), lease_epoch};
  for (auto& r : members) {
    if (same_pair(r, subnet, pubkey_hex)) {
      r = std::move(row);
      return;
    }
  }
  members.push_back(std::move(row));
}

const RosterEntry* RosterStore::find_member(std::string_view subnet,
                                            std::string_view pubkey_hex) const {
  for (auto& r : members)
    if (same_pair(r, subnet, pubkey_hex)) return &r;
  return nullptr;
}

std::optional<std::size_t> RosterStore::member_index(std::string_view subnet,
                                                     std::string_view pubkey_hex) const {
  if (is_tombstoned(subnet, pubkey_hex)) return std::nullopt;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (same_pair(members[i], subnet, pubkey_hex)) return i;
  return std::nullopt;
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return same_pair(t, subnet, pubkey_hex); });
}

bool RosterStore::is_removed(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return same_pair(t, subnet, pubkey_hex) && !t.local; });
}

bool RosterStore::knows_node(std::string_view pubkey_hex) const {
  return std::any_of(members.begin(), members.end(), [&](const RosterEntry& r) {
    return r.pubkey_hex == pubkey_hex && !is_tombstoned(r.subnet, r.pubkey_hex);
  });
}

std::uint64_t RosterStore::max_lease_epoch(std::string_view pubkey_hex) const {
  std::uint64_t best = 0;
  for (auto& r : members)
    if (r.pubkey_hex == pubkey_hex) best = std::max(best, r.lease_epoch);
  return best;
}

RosterStore::SubnetView RosterStore::for_subnet(std::string_view subnet) const {
  SubnetView v;
  for (auto& r : members)
    if (r.subnet == subnet) v.members.push_back(r);
  for (auto& t : tombstones)
    if (t.subnet == subnet && !t.local) v.tombstones.push_back(t);
  for (auto& a : readmissions)
    if (a.subnet == subnet) v.readmissions.push_back(a);
  return v;
}

void RosterStore::tombstone(std::string_view subnet, std::string_view pubkey_hex,
                            std::string stamp, std::uint64_t epoch) {
  if (is_tombstoned(subnet, pubkey_hex)) return;
  if (const auto* a = find_readmission(subnet, pubkey_hex)) {
    // A clock behind the admitter's would stamp it before the admission it ends.
    if (stamp_secs(a->stamp) > stamp_secs(stamp)) stamp = a->stamp;
    (void)erase_pair(readmissions, subnet, pubkey_hex);
  }
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::move(stamp), epoch});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  return erase_pair(tombstones, subnet, pubkey_hex) > 0;
}

void RosterStore::revoke(std::string_view subnet, std::string_view pubkey_hex, std::string stamp,
                         std::uint64_t epoch) {
  if (auto latest = latest_stone(tombstones, subnet, pubkey_hex)) {
    // The same second as the removal it renews would read as that removal again.
    if (stamp_secs(stamp) <= *latest) stamp = std::to_string(*latest + 1);
    (void)clear_tombstone(subnet, pubkey_hex);
  }
  tombstone(subnet, pubkey_hex, std::move(stamp), epoch);
}

bool RosterStore::shut_out_at(std::string_view subnet, std::string_view pubkey_hex, std::uint64_t epoch) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return same_pair(t, subnet, pubkey_hex) && !epoch_lifts(epoch, t);
  });
}

bool RosterStore::hear_lifted(const Tombstone& word) {
  bool changed = false;
  // Only a removal held here hears of its epoch; one lifted already is past.
  if (is_removed(word.subnet, word.pubkey_hex) && !find_readmission(word.subnet, word.pubkey_hex))
    changed = take_tombstone(word);
  for (auto& a : readmissions)
    if (same_pair(a, word.subnet, word.pubkey_hex) && a.lifted_epoch == 0 && word.epoch != 0 &&
        stamp_secs(a.stamp) > stamp_secs(word.stamp)) {
      a.lifted_stamp = word.stamp;
      a.lifted_epoch = word.epoch;
      changed = true;
    }
  return changed;
}

bool RosterStore::readmit(std::string_view subnet, std::string_view pubkey_hex, const std::string& stamp,
                          std::uint64_t epoch, const proto::identity::KeyPair& by) {
  auto latest = latest_stone(tombstones, subnet, pubkey_hex);
  if (!latest || shut_out_at(subnet, pubkey_hex, epoch)) return false;
  // A prune was this node's alone: no member holds a removal for an admission to outrank.
  const Tombstone* lifted = latest_removal(tombstones, subnet, pubkey_hex);
  if (!lifted) {
    (void)clear_tombstone(subnet, pubkey_hex);
    return true;
  }
  Readmission a{std::string(pubkey_hex), std::string(subnet),
                stamp_secs(stamp) > *latest ? stamp : std::to_string(*latest + 1),
                proto::identity::to_hex(by.public_key()), epoch};
  a.sig = crypto::hex::lower(crypto::ed25519::sign(by.secret(), readmission::signed_text(a)));
  a.lifted_stamp = lifted->stamp;
  a.lifted_epoch = lifted->epoch;
  (void)clear_tombstone(subnet, pubkey_hex);
  (void)erase_pair(readmissions, subnet, pubkey_hex);
  readmissions.push_back(std::move(a));
  return true;
}

const Readmission* RosterStore::find_readmission(std::string_view subnet, std::string_view pubkey_hex) const {
  for (const auto& a : readmissions)
    if (same_pair(a, subnet, pubkey_hex)) return &a;
  return nullptr;
}

namespace readmission {

std::string signed_text(const Readmission& a) {
  std::string out = "qel readmission\n";
  for (std::string_view f : {std::string_view(a.subnet), std::string_view(a.pubkey_hex), std::string_view(a.stamp),
                             std::string_view(a.by)})
    put_field(out, f);
  put_field(out, std::to_string(a.epoch));
  return out;
}

std::optional<std::string> refusal(const RosterStore& roster, const Readmission& a, std::uint64_t current_epoch) {
  if (a.by.empty() || a.sig.empty()) return "it names no member that let it in";
  if (a.by == a.pubkey_hex) return "it is the word of the node it lets in";
  auto key = proto::identity::parse_public_key_hex(a.by);
  crypto::ed25519::Signature sig{};
  if (!key || !crypto::hex::decode(a.sig, sig) || !crypto::ed25519::verify(key->span(), signed_text(a), sig))
    return "its signature is not " + a.by + "'s";
  if (!roster.find_member(a.subnet, a.by) || roster.is_tombstoned(a.subnet, a.by))
    return a.by + " is not a member of '" + a.subnet + "' here";
  if (a.epoch > current_epoch)
    return "it was made under seed epoch " + std::to_string(a.epoch) + ", which this node does not hold yet (it holds " +
           std::to_string(current_epoch) + ")";
  for (const auto& t : roster.tombstones) {
    if (!same_pair(t, a.subnet, a.pubkey_hex) || epoch_lifts(a.epoch, t)) continue;
    if (t.epoch == 0)
      return "it was made under seed epoch " + std::to_string(a.epoch) +
             ", and this node has not heard which seed the removal it would lift was made under: it is held until a "
             "member says";
    return "it was made under seed epoch " + std::to_string(a.epoch) +
           ", a seed no newer than the removal it would lift, judged by " + removal::judged_by(t);
  }
  return std::nullopt;
}

bool outranks(const Readmission& a, const Tombstone& t) {
  return stamp_secs(a.stamp) > stamp_secs(t.stamp) && epoch_lifts(a.epoch, t);
}

}  // namespace readmission

namespace removal {

std::uint64_t judged_epoch(const Tombstone& t) {
  if (t.epoch != 0) return t.epoch;
  return t.local ? 0 : std::numeric_limits<std::uint64_t>::max();
}

std::string judged_by(const Tombstone& t) {
  if (t.epoch != 0) return "seed epoch " + std::to_string(t.epoch) + ", the one it was made under";
  const std::string came =
      t.arrival_epoch != 0 ? " (it came at seed epoch " + std::to_string(t.arrival_epoch) + ")" : std::string();
  return "no seed epoch yet: the member this node heard of the removal from gave none" + came +
         ", so every seed is refused to the node here until a member says which one it was made under";
}

void date_arrival(Tombstone& t, std::uint64_t held_epoch) {
  // A member still proving to the others holds the newest seed or the one before it, so
  // no removal was made under one past the seed after the one held here.
  const std::uint64_t bound = held_epoch == std::numeric_limits<std::uint64_t>::max() ? held_epoch : held_epoch + 1;
  t.epoch = std::min(t.epoch, bound);
  t.arrival_epoch = t.epoch != 0 ? 0 : held_epoch;
}

}  // namespace removal

}  // namespace qel::store

namespace qel::store::roster {

RosterStore load() { return read_at(perch::roster_path()); }

RosterStore read_at(const Path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto store = parse_roster_store(*text);
  if (!store) return {};
  return std::move(*store);
}

qel::Result<void, std::string> save(const RosterStore& store) {
  return save_at(perch::roster_path(), store);
}

std::optional<std::string> damage_at(const Path& path) {
  auto cause = unreadable_cause(path, [](std::string_view text) -> std::optional<std::string> {
    if (auto store = parse_roster_store(text); !store) return store.error().text();
    return std::nullopt;
  });
  if (!cause) return std::nullopt;
  return "roster unreadable at " + path.string() + ": " + *cause;
}

std::optional<std::string> damage() { return damage_at(perch::roster_path()); }

qel::Result<void, std::string> save_at(const Path& path, const RosterStore& store) {
  // Rewriting it from what a reader made of it would drop every member it holds.
  if (auto damaged = damage_at(path)) return std::unexpected(*damaged + " — nothing was written");
  if (path.has_parent_path()) {
    auto made = platform::fs::create_dirs(path.parent_path());
    if (!made) return std::unexpected(made.error().text);
  }
  auto written = save_state(path, roster_store_text(store), false);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

qel::Result<void, std::string> modify(const std::function<bool(RosterStore&)>& change) {
  return modify_at(perch::roster_path(), change);
}

qel::Result<void, std::string> modify_at(const Path& path,
                                           const std::function<bool(RosterStore&)>& change) {
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(lock.error().text);
  if (auto damaged = damage_at(path)) return std::unexpected(*damaged + " — nothing was written");
  RosterStore store = read_at(path);
  if (!change(store)) return {};
  return save_at(path, store);
}

std::map<std::string, std::string> node_label_map() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : load().members) {
    auto label = proto::text::trim(m.label);
    if (!label.empty()) pairs.emplace_back(m.pubkey_hex, std::string(label));
  }
  // A later roster row of the same key wins.
  std::map<std::string, std::string> labels;
  for (auto& [key, label] : pairs) labels[key] = std::move(label);
  if (auto key = identity::read_node_key())
    if (auto label = identity::machine_label_from_env()) labels[identity::to_hex(key->public_key())] = *label;
  return labels;
}

}  // namespace qel::store::roster

namespace qel::store::contacts {

namespace {
Path ledger_path() { return perch::trust_dir() / "contacts.json"; }
}  // namespace

ContactLedger load() { return read_at(ledger_path()); }

ContactLedger read_at(const Path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto ledger = parse_contact_ledger(*text);
  if (!ledger) return {};
  return std::move(*ledger);
}

void upsert_row(ContactLedger& ledger, ContactDirection direction, std::string_view endpoint,
                std::string_view node, std::uint64_t now_ms) {
  auto& rows = ledger.rows;
  std::erase_if(rows, [&](const ContactRow& r) {
    std::uint64_t age = now_ms > r.last_seen_ms ? now_ms - r.last_seen_ms : 0;
    return age > max_age_ms;
  });
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ContactRow& r) {
    return r.direction == direction && r.endpoint == endpoint && r.node == node;
  });
  if (it != rows.end())
    it->last_seen_ms = now_ms;
  else
    rows.push_back(ContactRow{direction, std::string(endpoint), std::string(node), now_ms});
  if (rows.size() > max_rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const ContactRow& a, const ContactRow& b) {
      return a.last_seen_ms < b.last_seen_ms;
    });
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - max_rows));
  }
}

qel::Result<void, platform::IoError> save_at(const ContactLedger& ledger, const Path& path) {
  if (path.has_parent_path()) {
    auto made = platform::fs::create_dirs(path.parent_path());
    if (!made) return std::unexpected(made.error());
  }
  return save_state(path, contact_ledger_text(ledger), false);
}

void record_contact(ContactDirection direction, std::string_view endpoint, std::string_view node,
                    std::uint64_t now_ms) {
  record_contact_at(ledger_path(), direction, endpoint, node, now_ms);
}

void record_contact_at(const Path& path, ContactDirection direction, std::string_view endpoint,
                       std::string_view node, std::uint64_t now_ms) {
  ContactLedger ledger = read_at(path);
  upsert_row(ledger, direction, endpoint, node, now_ms);
  (void)save_at(ledger, path);
}

}  // namespace qel::store::contacts

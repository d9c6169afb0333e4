/*
 * Keeps the subnet list as records that are loaded whole, changed in memory and written back
 * whole. The change functions edit the record that find_record picks, or add one, and touch no
 * file themselves. modify_at joins them to the disk: it locks, checks for damage, loads, runs the
 * caller's change and saves if that reports true. Seeds stay in the records as hexadecimal text
 * and are decoded by parse_seed_hex when asked for, so a malformed seed does not stop the store
 * from loading.
 */
#include "store/trust/subnet.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "crypto/hex.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "crypto/random.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/util/util.hpp"

namespace qel::store {

std::optional<Seed> SubnetRecord::seed() const { return subnet::parse_seed_hex(seed_hex); }

std::optional<std::pair<Seed, std::uint64_t>> SubnetRecord::previous_seed() const {
  // The epoch test keeps epoch - 1 from wrapping round to the largest 64-bit value. At epoch 4 the
  // stored previous seed is returned with 3.
  if (!prev_seed_hex || epoch == 0) return std::nullopt;
  auto s = subnet::parse_seed_hex(*prev_seed_hex);
  if (!s) return std::nullopt;
  return std::pair{*s, epoch - 1};
}

std::optional<Seed> SubnetRecord::admin_seed() const {
  if (!admin_seed_hex) return std::nullopt;
  return subnet::parse_seed_hex(*admin_seed_hex);
}

}  // namespace qel::store

namespace qel::store::subnet {

namespace {

SubnetStoreError error(SubnetStoreError::Kind kind, std::string detail) {
  return SubnetStoreError{kind, std::move(detail)};
}

SubnetStoreError not_found(std::string_view name) {
  return error(SubnetStoreError::Kind::NotFound, std::string(name));
}

// ReservedName first, even when a record of that very name exists; then duplicates.
Result<void> check_new_name(const SubnetStore& store, std::string_view name) {
  // Tested here because check_name lets ':' through. Coming first, it makes "a:/b" a reserved name
  // and not an unsafe one.
  if (name.find(':') != std::string_view::npos)
    return std::unexpected(error(SubnetStoreError::Kind::ReservedName, std::string(name)));
  QEL_TRY_VOID(check_name(name));
  if (find_record(store, name))
    return std::unexpected(error(SubnetStoreError::Kind::AlreadyExists, std::string(name)));
  return {};
}

std::string quoted_name(std::string_view name) {
  std::string out = "'";
  // A NUL becomes the two characters \0, so that it shows in the message and cannot cut it short
  // where the text is used as a C string.
  for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out + "'";
}

std::string unix_time_text() { return std::to_string(platform::clock::now_secs()); }

}  // namespace

Result<void> check_name(std::string_view name) {
  auto unsafe = [&](std::string why) {
    return std::unexpected(error(SubnetStoreError::Kind::UnsafeName, quoted_name(name) + " cannot be used: " + std::move(why) +
                                   " (the name is also a file name in this machine's state)"));
  };
  // Must come before the test of front(), which may not be called on an empty view.
  if (name.empty()) return unsafe("a subnet needs a name");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return unsafe("it may not contain '/' or '\\'");
  // A path handed to the system as a C string ends at its first NUL, so the rest of the name would
  // be lost.
  if (name.find('\0') != std::string_view::npos) return unsafe("it may not contain a NUL character");
  // Both would also fail the leading dot test below; testing them first gives the more exact
  // reason.
  if (name == "." || name == "..") return unsafe("'.' and '..' name directories, not subnets");
  if (name.front() == '.') return unsafe("it may not begin with '.'");
  return {};
}

std::string SubnetStoreError::text() const {
  switch (kind) {
    case Kind::AlreadyExists: return "subnet already exists: " + detail;
    case Kind::NotFound: return "subnet not found: " + detail;
    case Kind::Io: return "subnet store io: " + detail;
    case Kind::ReservedName: return "subnet name may not contain ':' (reserved): " + detail;
    case Kind::UnsafeName: return "subnet name " + detail;
    case Kind::Unreadable: return detail;
  }
  // Reached only if kind holds a value outside the enumerators, since every case above returns.
  return detail;
}

// ---- loading and saving ----

SubnetStore load_store() { return read_store_at(perch::subnet_store_path()); }

// Both failures give the same empty store, so the result alone cannot show that a file is damaged.
// A caller that means to write has to ask damage_at as well, as modify_at does.
SubnetStore read_store_at(const Path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto store = parse_subnet_store(*text);
  if (!store) return {};
  return std::move(*store);
}

Result<void> save_store(const SubnetStore& store) {
  return save_store_at(perch::subnet_store_path(), store);
}

std::optional<std::string> damage_at(const Path& path) {
  // The callback parses the text and keeps just the error, so a file that passes here is parsed
  // again by read_store_at.
  auto cause = unreadable_cause(path, [](std::string_view text) -> std::optional<std::string> {
    if (auto store = parse_subnet_store(text); !store) return store.error().text();
    return std::nullopt;
  });
  if (!cause) return std::nullopt;
  return "subnet store unreadable at " + path.string() + ": " + *cause;
}

std::optional<std::string> store_damage() { return damage_at(perch::subnet_store_path()); }

// Takes no lock itself, so a load, change and save that must not lose another process's change
// belongs in modify_at. A missing file is no damage, which lets the first save through.
Result<void> save_store_at(const Path& path, const SubnetStore& store) {
  if (auto damage = damage_at(path)) return std::unexpected(error(SubnetStoreError::Kind::Unreadable, std::move(*damage)));
  // A bare file name has no parent, so there is no directory to make.
  if (path.has_parent_path()) {
    auto made = platform::fs::create_dirs(path.parent_path());
    if (!made) return std::unexpected(error(SubnetStoreError::Kind::Io, made.error().text));
  }
  auto written = save_state(path, subnet_store_text(store), false);
  if (!written) return std::unexpected(error(SubnetStoreError::Kind::Io, written.error().text));
  return {};
}

Path lock_path_for(const Path& path) { return update_lock_path(path); }

Result<void> modify(const std::function<Result<bool>(SubnetStore&)>& change) {
  return modify_at(perch::subnet_store_path(), change);
}

Result<void> modify_at(const Path& path, const std::function<Result<bool>(SubnetStore&)>& change) {
  // Held in this local until the function returns, so it spans the load, the change and the save.
  // A load made before it could bring in a list that another process is about to replace.
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(error(SubnetStoreError::Kind::Io, lock.error().text));
  // Must come before the load: a damaged file would read as an empty store, and the callback would
  // find none of the records it looks for.
  if (auto damage = damage_at(path)) return std::unexpected(error(SubnetStoreError::Kind::Unreadable, std::move(*damage)));
  SubnetStore store = read_store_at(path);
  auto changed = change(store);
  // An error or a false leaves the file alone even if the callback altered the store, since that
  // copy is dropped on return.
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  return save_store_at(path, store);
}

// ---- queries ----

std::set<std::string> held_names() {
  std::set<std::string> out;
  // The loaded store is a temporary that lives until the loop ends, so its names can be moved out.
  // Duplicates fold into one.
  for (auto& r : load_store().subnets) out.insert(std::move(r.name));
  return out;
}

// The match is exact, case included, and the first record wins. The pointer may go stale once
// records are added or removed, so use it before a create or remove_record.
const SubnetRecord* find_record(const SubnetStore& store, std::string_view name) {
  for (auto& r : store.subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetRecord* find_record(SubnetStore& store, std::string_view name) {
  for (auto& r : store.subnets)
    if (r.name == name) return &r;
  return nullptr;
}

std::optional<Seed> parse_seed_hex(std::string_view text) {
  Seed out{};
  // With the length fixed at 40, the indexes below reach at most 39.
  if (text.size() != out.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = crypto::hex::digit_value(text[2 * i]);
    int lo = crypto::hex::digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string seed_hex(const Seed& seed) { return hex_encode(seed); }

Seed new_seed() {
  Seed s{};
  crypto::random::fill(std::span<std::uint8_t>(s));
  return s;
}

// ---- changes ----

Result<SubnetRecord> create(SubnetStore& store, std::string_view name, std::optional<Mode> mode) {
  if (auto ok = check_new_name(store, name); !ok) return std::unexpected(ok.error());
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = seed_hex(new_seed());
  // No previous seed is set beside it, so previous_seed gives none until a rotation or adoption.
  r.epoch = 1;
  r.admin_seed_hex = seed_hex(new_seed());
  r.mode = mode;
  r.created = unix_time_text();
  r.hide_new_endpoints = false;
  // The store keeps its own copy; changing the returned record does not alter it.
  store.subnets.push_back(r);
  return r;
}

Result<SubnetRecord> create_with_seed(SubnetStore& store, std::string_view name, const Seed& seed,
                                      std::uint64_t epoch, std::optional<Seed> admin_seed,
                                      std::optional<Mode> mode) {
  if (auto ok = check_new_name(store, name); !ok) return std::unexpected(ok.error());
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = seed_hex(seed);
  // Kept as given, not started at 1 as in create, because adopt_seed compares it with the epochs
  // that members report.
  r.epoch = epoch;
  if (admin_seed) r.admin_seed_hex = seed_hex(*admin_seed);
  r.mode = mode;
  r.created = unix_time_text();
  r.hide_new_endpoints = false;
  store.subnets.push_back(r);
  return r;
}

Result<SubnetRecord> rotate_seed(SubnetStore& store, std::string_view name,
                                 std::optional<Seed> new_admin_seed) {
  SubnetRecord* r = find_record(store, name);
  if (!r) return std::unexpected(not_found(name));
  Seed fresh = new_seed();
  // The old seed must move out before the new one is written. Seed A at epoch 3 ends as the
  // previous seed, with the fresh one at epoch 4; an older previous seed is dropped.
  r->prev_seed_hex = std::move(r->seed_hex);
  r->seed_hex = seed_hex(fresh);
  // Without a new admin seed the present one stays across the rotation.
  if (new_admin_seed) r->admin_seed_hex = seed_hex(*new_admin_seed);
  r->epoch += 1;
  return *r;
}

Result<bool> adopt_seed(SubnetStore& store, std::string_view name, const Seed& seed,
                        std::uint64_t epoch) {
  SubnetRecord* r = find_record(store, name);
  if (!r) return std::unexpected(not_found(name));
  // An equal epoch is refused too: at epoch 5, both 4 and 5 change nothing and 6 is taken.
  if (r->epoch >= epoch) return false;
  r->prev_seed_hex = std::move(r->seed_hex);
  r->seed_hex = seed_hex(seed);
  r->epoch = epoch;
  return true;
}

Result<bool> adopt_admin_seed(SubnetStore& store, std::string_view name, const Seed& admin_seed,
                              std::uint64_t epoch) {
  SubnetRecord* r = find_record(store, name);
  if (!r) return std::unexpected(not_found(name));
  // Unlike in adopt_seed an equal epoch passes, so a record that joined without an admin seed can
  // gain one within its epoch. The epoch is compared here but not stored.
  if (epoch < r->epoch) return false;
  std::string hex = seed_hex(admin_seed);
  if (r->admin_seed_hex == hex) return false;
  r->admin_seed_hex = std::move(hex);
  return true;
}

Result<bool> note_declared_mode(SubnetStore& store, std::string_view name, Mode declared,
                                std::uint64_t seen_ms) {
  SubnetRecord* r = find_record(store, name);
  if (!r) return std::unexpected(not_found(name));
  // A record already in the declared mode has nothing left to adopt, so a pending declaration is
  // dropped. That counts as a change only if there was one.
  if (r->mode && *r->mode == declared) {
    bool had = r->declared_seen.has_value();
    r->declared_seen.reset();
    return had;
  }
  // A new seen_ms counts as a change even for the same mode. With Open pending at 1000, Open at
  // 1000 gives false, while Open at 2000 or another mode at 1000 gives true.
  bool changed = true;
  if (r->declared_seen && r->declared_seen->seen_ms == seen_ms)
    changed = r->declared_seen->mode != declared;
  r->declared_seen = DeclaredSeen{declared, seen_ms};
  return changed;
}

Result<std::optional<Mode>> adopt_declared_mode(SubnetStore& store, std::string_view name) {
  SubnetRecord* r = find_record(store, name);
  if (!r) return std::unexpected(not_found(name));
  // Taken and cleared in one step, so a declaration is adopted once. A second call succeeds with
  // no mode, which is not the NotFound error.
  auto seen = std::exchange(r->declared_seen, std::nullopt);
  if (!seen) return std::optional<Mode>{};
  r->mode = seen->mode;
  return std::optional<Mode>(seen->mode);
}

bool remove_record(SubnetStore& store, std::string_view name) {
  // Erases duplicates as well; find_record would otherwise bring up the next one of that name.
  auto n = std::erase_if(store.subnets, [&](const SubnetRecord& r) { return r.name == name; });
  return n > 0;
}

}  // namespace qel::store::subnet

#include "daemon/mesh/membership.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/fs/fs.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/host.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/identity/machine_id.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/revocation.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::daemon::mesh {

namespace revocation = store::revocation;

namespace {

// The tombstones this process took from a peer (a catch-up, or a member's word that it
// revoked this node), and the readmissions, as (subnet, node): a member already holds
// each.
std::mutex g_learned_mu;
std::set<std::pair<std::string, std::string>> g_learned, g_learned_back;
// The seeds adopted from a peer, as (subnet, epoch).
std::set<std::pair<std::string, std::string>> g_learned_seeds;

void note_learned(std::set<std::pair<std::string, std::string>>& into, std::string_view subnet,
                  std::string_view node) {
  std::lock_guard g(g_learned_mu);
  into.emplace(std::string(subnet), std::string(node));
}
void note_learned(std::string_view subnet, std::string_view node) { note_learned(g_learned, subnet, node); }

// A readmission refused is said once per record, however often peers offer it.
void note_refused_readmission(const store::Readmission& a, std::string_view peer_hex, const std::string& why) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard g(mu);
    if (!said.insert(a.subnet + '\n' + a.pubkey_hex + '\n' + a.by + '\n' + a.sig).second) return;
  }
  proto::oneline::emit("READMISSION_REFUSED: " + a.pubkey_hex + " in subnet '" + a.subnet + "', offered by " +
                       std::string(peer_hex) + ": " + why);
}

// This node shut out in a subnet it had been let back into.
std::atomic<bool> g_shut_out_after_readmission{false};

bool learned(const std::set<std::pair<std::string, std::string>>& from, std::string_view subnet,
             std::string_view node) {
  std::lock_guard g(g_learned_mu);
  return from.contains(std::pair<std::string, std::string>(subnet, node));
}

// The (subnet, node) pairs of `marks` in the subnets held here.
template <class Mark>
std::set<std::pair<std::string, std::string>> held_pairs(const std::vector<Mark>& marks) {
  const auto held = store::subnet::held_names();
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& m : marks)
    if (held.contains(m.subnet)) out.emplace(m.subnet, m.pubkey_hex);
  return out;
}

using store::RosterEntry;
using store::RosterStore;
using store::SubnetStore;
using store::subnet::SubnetStoreError;

bool same_pair(const RosterEntry& r, std::string_view subnet, std::string_view key) {
  return r.subnet == subnet && r.pubkey_hex == key;
}

std::optional<store::Seed> exact_seed(std::span<const std::uint8_t> bytes) {
  store::Seed s{};
  if (bytes.size() != s.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

// Runs `change` under the subnet store's lock; true only when it changed and saved.
bool change_subnets(const std::function<store::subnet::Result<bool>(SubnetStore&)>& change) {
  bool changed = false;
  auto r = store::subnet::modify([&](SubnetStore& s) -> store::subnet::Result<bool> {
    auto c = change(s);
    if (c) changed = *c;
    return c;
  });
  return r && changed;
}

// What a peer's catch-up brings, merged into the roster under its lock.
void merge_peer_roster(const std::string& own, std::string_view peer_hex, const net::RosterPayload& payload) {
  if (payload.members.empty() && payload.tombstones.empty() && payload.readmissions.empty() && payload.lifted.empty())
    return;
  // A node's word on its own removal or admission is not taken: only another member
  // removes a node or lets it back in.
  std::vector<store::Tombstone> stones, lifted;
  std::vector<store::Readmission> back;
  for (const auto& t : payload.tombstones)
    if (t.pubkey_hex != peer_hex) stones.push_back(t);
  // The removals the readmissions lifted, by the readmission itself or a frame of them.
  for (const auto& t : payload.lifted)
    if (t.pubkey_hex != peer_hex) lifted.push_back(t);
  for (const auto& a : payload.readmissions)
    if (a.pubkey_hex != peer_hex && a.lifted_epoch != 0 && !a.lifted_stamp.empty())
      lifted.push_back(store::Tombstone{a.pubkey_hex, a.subnet, a.lifted_stamp, a.lifted_epoch});
  for (const auto& a : payload.readmissions)
    if (a.pubkey_hex != peer_hex) back.push_back(a);
  (void)store::roster::modify([&](RosterStore& roster) {
    // Rows of a subnet left since the connection proved it are not taken back in.
    std::map<std::string, std::uint64_t, std::less<>> held;
    for (const auto& rec : store::subnet::load_store().subnets) held.emplace(rec.name, rec.epoch);
    auto members = payload.members;
    std::erase_if(members, [&](const RosterEntry& m) { return !held.contains(m.subnet); });
    std::erase_if(stones, [&](const store::Tombstone& t) { return !held.contains(t.subnet); });
    std::erase_if(back, [&](const store::Readmission& a) { return !held.contains(a.subnet); });
    std::erase_if(lifted, [&](const store::Tombstone& t) { return !held.contains(t.subnet); });
    for (auto& t : stones) store::removal::date_arrival(t, held.find(t.subnet)->second);
    // A removal held without its epoch hears it before the readmission is judged by it.
    bool heard = false;
    for (auto t : lifted) {
      store::removal::date_arrival(t, held.find(t.subnet)->second);
      heard = roster.hear_lifted(t) || heard;
    }
    // This node's own tombstone is its note that a member shut it out, no removal it
    // judges a pairing by: its own readmission is checked without it.
    std::optional<RosterStore> without_own;
    auto judged_on = [&](const store::Readmission& a) -> const RosterStore& {
      if (a.pubkey_hex != own) return roster;
      if (!without_own) {
        without_own = roster;
        std::erase_if(without_own->tombstones, [&](const store::Tombstone& t) { return t.pubkey_hex == own; });
      }
      return *without_own;
    };
    std::erase_if(back, [&](const store::Readmission& a) {
      auto why = store::readmission::refusal(judged_on(a), a, held.find(a.subnet)->second);
      // Said where it would have changed something.
      if (why && (roster.is_tombstoned(a.subnet, a.pubkey_hex) || !roster.find_readmission(a.subnet, a.pubkey_hex)))
        note_refused_readmission(a, peer_hex, *why);
      return why.has_value();
    });
    for (const auto& t : stones)
      if (!roster.is_tombstoned(t.subnet, t.pubkey_hex)) note_learned(t.subnet, t.pubkey_hex);
    std::vector<const store::Readmission*> lifting;
    for (const auto& a : back) {
      if (roster.is_tombstoned(a.subnet, a.pubkey_hex)) lifting.push_back(&a);
      if (!roster.find_readmission(a.subnet, a.pubkey_hex)) note_learned(g_learned_back, a.subnet, a.pubkey_hex);
      // This node let back in: whatever shut-out it noted came from a member that had
      // not yet heard so.
      if (a.pubkey_hex == own) (void)roster.clear_tombstone(a.subnet, own);
    }
    roster.merge_rows(members, stones, back);
    if (members.empty() && stones.empty() && back.empty() && !heard) return false;
    // Who let the node back in, where this node had it shut out.
    for (const auto* a : lifting)
      if (!roster.is_tombstoned(a->subnet, a->pubkey_hex))
        proto::oneline::emit("READMITTED: " + a->pubkey_hex + " is back in subnet '" + a->subnet + "', let in by " +
                             a->by + " under seed epoch " + std::to_string(a->epoch));
    // Only the peer speaks for its own machine; relayed rows repair nothing.
    for (const auto& m : members)
      if (m.pubkey_hex == peer_hex && !m.label.empty() && !m.machine_id.empty())
        (void)net::registry::repair_rekeyed_machine(roster, m.subnet, peer_hex, m.label, m.machine_id,
                                                    net::registry::rows_dir(), own);
    return true;
  });
  // No address book in this build: advertised addresses are kept on the rows only.
}

}  // namespace

std::vector<net::SubnetSeed> load_subnet_seeds() {
  std::vector<net::SubnetSeed> out;
  for (const auto& rec : store::subnet::load_store().subnets) {
    auto seed = rec.seed();
    if (!seed) continue;
    auto& s = out.emplace_back();
    s.name = rec.name;
    std::copy(seed->begin(), seed->end(), s.seed.begin());
    s.epoch = rec.epoch;
    if (auto prev = rec.previous_seed()) {
      net::SubnetSeed::Previous p;
      std::copy(prev->first.begin(), prev->first.end(), p.seed.begin());
      p.epoch = prev->second;
      s.prev_seed = p;
    }
    if (auto admin = rec.admin_seed()) {
      net::SeedBytes a{};
      std::copy(admin->begin(), admin->end(), a.begin());
      s.admin_seed = a;
    }
  }
  return out;
}

net::SeedSource seed_source() { return [] { return load_subnet_seeds(); }; }

std::uint64_t epoch_counter() { return store::epoch::load().value; }

std::uint64_t record_own_rows(RosterStore& roster, std::string_view own_hex, const std::vector<std::string>& subnets,
                              const std::optional<proto::json::JsonValue>& address, const std::string& last_seen) {
  const std::string label = platform::host::machine_label().value_or("");
  const std::string machine = machine_id();
  bool changed = false;
  for (const auto& subnet : subnets) {
    const auto* mine = roster.find_member(subnet, own_hex);
    changed |= !mine || mine->label != label || mine->machine_id != machine || mine->address != address;
  }
  // Peers replace a row only for a strictly higher lease: a changed advertisement goes
  // past every lease this roster has seen for the node, and the counter follows it.
  const std::uint64_t counter = epoch_counter();
  const std::uint64_t held = roster.max_lease_epoch(own_hex);
  const std::uint64_t lease = std::max(counter, changed ? held + 1 : held);
  if (lease > counter)
    (void)store::epoch::raise_to(store::perch::epoch_path(), lease);
  for (const auto& subnet : subnets) roster.record_member(subnet, own_hex, label, machine, address, last_seen, lease);
  return lease;
}

std::string machine_id() { return store::identity::machine_id().value_or(std::string()); }

net::ProofContext proof_context(std::string own_node_hex) {
  net::ProofContext ctx;

  ctx.roster_offer = [own = own_node_hex](const std::set<std::string>& subnets,
                                                     const proto::json::JsonValue& own_addr) {
    std::optional<proto::json::JsonValue> addr;
    if (!own_addr.get().is_null()) addr = own_addr;
    const std::string last_seen = std::to_string(platform::clock::now_secs());
    RosterStore seen;
    bool loaded = false;
    (void)store::roster::modify([&](RosterStore& roster) {
      // A subnet left since the connection proved it gets no row of this node back.
      const auto held = store::subnet::held_names();
      std::vector<std::string> names;
      for (const auto& s : subnets)
        if (held.contains(s)) names.push_back(s);
      (void)record_own_rows(roster, own, names, addr, last_seen);
      seen = roster;
      loaded = true;
      return !names.empty();
    });
    // A roster that could not be locked is still offered as it reads.
    if (!loaded) seen = store::roster::load();
    net::RosterPayload out;
    for (const auto& subnet : subnets) {
      auto view = seen.for_subnet(subnet);
      std::move(view.members.begin(), view.members.end(), std::back_inserter(out.members));
      std::move(view.tombstones.begin(), view.tombstones.end(), std::back_inserter(out.tombstones));
      // Only a signed one can be taken by a peer.
      for (auto& a : view.readmissions)
        if (!a.sig.empty()) out.readmissions.push_back(std::move(a));
    }
    return out;
  };

  ctx.roster_merge = [own = own_node_hex](std::string_view peer_hex, const net::RosterPayload& payload) {
    merge_peer_roster(own, peer_hex, payload);
  };

  ctx.member_verdict = [](std::string_view subnet, std::string_view peer_hex) -> std::uint8_t {
    auto roster = store::roster::load();
    if (roster.is_tombstoned(subnet, peer_hex)) return 1;
    bool row = std::any_of(roster.members.begin(), roster.members.end(),
                           [&](const RosterEntry& r) { return same_pair(r, subnet, peer_hex); });
    return row ? 0 : 2;
  };

  ctx.adopt_admin_seed = [](std::string_view subnet, std::span<const std::uint8_t> bytes, std::uint64_t epoch) {
    auto seed = exact_seed(bytes);
    if (!seed) return false;
    return change_subnets([&](SubnetStore& s) -> store::subnet::Result<bool> {
      auto* rec = store::subnet::find_record(s, subnet);
      // Only a node that already holds an admin seed takes a newer one.
      if (!rec || !rec->admin_seed() || rec->epoch > epoch) return false;
      return store::subnet::adopt_admin_seed(s, subnet, *seed, epoch);
    });
  };

  ctx.adopt_rotated_seed = [](std::string_view subnet, std::span<const std::uint8_t> bytes, std::uint64_t epoch) {
    auto seed = exact_seed(bytes);
    if (!seed) return false;
    const bool adopted = change_subnets([&](SubnetStore& s) -> store::subnet::Result<bool> {
      if (!store::subnet::find_record(s, subnet)) return false;
      return store::subnet::adopt_seed(s, subnet, *seed, epoch);
    });
    if (adopted) note_learned(g_learned_seeds, subnet, std::to_string(epoch));
    return adopted;
  };

  ctx.peer_holds_admin = peer_holds_admin;
  return ctx;
}

net::nethost::MemberCheck member_check() {
  if (store::subnet::store_damage() || store::roster::damage()) return {};
  std::set<std::string> held;
  for (const auto& rec : store::subnet::load_store().subnets)
    if (rec.seed()) held.insert(rec.name);
  auto roster = std::make_shared<const RosterStore>(store::roster::load());
  return [held = std::move(held), roster](std::string_view peer, const net::nethost::ProvenSubnets& proven) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& subnet) {
      return !roster->is_tombstoned(subnet, peer) && (proven.contains(subnet) || roster->find_member(subnet, peer));
    });
  };
}

namespace {

std::string in_quotes(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

std::string removal_reason(std::string_view peer, const net::nethost::ProvenSubnets& proven) {
  if (store::subnet::store_damage() || store::roster::damage()) return {};
  const auto roster = store::roster::load();
  std::vector<std::string> revoked;
  // A prune here revoked nobody: the peer is not told it was.
  for (const auto& rec : store::subnet::load_store().subnets)
    if (roster.is_removed(rec.name, peer) && (proven.contains(rec.name) || roster.find_member(rec.name, peer)))
      revoked.push_back(rec.name);
  return revocation::revocation_text(revoked);
}

std::vector<std::string> note_revoked(std::string_view own_hex, const net::nethost::ProvenSubnets& proven,
                                      std::string_view reason) {
  if (!reason.starts_with(revocation::kRevokedFrom) || own_hex.empty()) return {};
  const auto held = store::subnet::load_store();
  // Only a subnet the peer proved to this node: nobody else speaks for its members.
  std::vector<std::string> named;
  for (const auto& subnet : proven)
    if (store::subnet::find_record(held, subnet) && reason.find(in_quotes(subnet)) != std::string_view::npos)
      named.push_back(subnet);
  std::vector<std::string> recorded;
  if (named.empty()) return recorded;
  const std::string stamp = std::to_string(platform::clock::now_secs());
  (void)store::roster::modify([&](RosterStore& roster) {
    const auto still = store::subnet::load_store();
    for (const auto& subnet : named) {
      const auto* rec = store::subnet::find_record(still, subnet);
      if (!rec || roster.is_tombstoned(subnet, own_hex)) continue;
      note_learned(subnet, own_hex);
      if (roster.find_readmission(subnet, own_hex)) g_shut_out_after_readmission = true;
      roster.tombstone(subnet, own_hex, stamp);
      // The member's word names no seed: judged by the one held as it came.
      store::removal::date_arrival(roster.tombstones.back(), rec->epoch);
      recorded.push_back(subnet);
    }
    return !recorded.empty();
  });
  return recorded;
}

bool learned_from_peer(std::string_view subnet, std::string_view node) { return learned(g_learned, subnet, node); }

bool seed_learned_from_peer(std::string_view subnet, std::uint64_t epoch) {
  return learned(g_learned_seeds, subnet, std::to_string(epoch));
}

bool take_shut_out_after_readmission() { return g_shut_out_after_readmission.exchange(false); }

bool readmission_learned_from_peer(std::string_view subnet, std::string_view node) {
  return learned(g_learned_back, subnet, node);
}

std::set<std::pair<std::string, std::string>> held_tombstones() { return held_pairs(store::roster::load().tombstones); }

std::set<std::pair<std::string, std::string>> held_readmissions() {
  return held_pairs(store::roster::load().readmissions);
}

void watch_membership(std::stop_token stop, const std::function<void()>& changed) {
  watch_membership(stop, changed, [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); });
}

void watch_membership(std::stop_token stop, const std::function<void()>& changed,
                      const std::function<std::chrono::steady_clock::time_point()>& next_look) {
  // Where the directory cannot be watched, a look every second.
  platform::fs::DirWatch watch(store::perch::identity_dir(), {"subnet.json", "roster.json"},
                               std::chrono::seconds(1));
  while (!stop.stop_requested())
    if (watch.wait(stop, next_look()) || !stop.stop_requested()) changed();
}

bool peer_holds_admin(std::string_view, std::string_view) { return false; }

}  // namespace qel::daemon::mesh

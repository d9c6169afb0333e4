// The daemon's side of the membership proof on connect: the node's subnets with their
// seeds, read from the subnet store for each connection, and the catch-up callbacks
// over the roster and the subnet store. Every call reads the files afresh; every
// change goes through the store's locked load-change-save, so catch-ups on several
// connections at once never lose each other's rows or seeds.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "net/host/proof.hpp"
#include "net/seedproof/proof_types.hpp"
#include "proto/json.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::daemon::mesh {

// The subnets of subnet.json whose seed decodes, in file order, each with its previous
// seed (epoch - 1, when there is one and the epoch is above 0) and its admin seed.
std::vector<net::SubnetSeed> load_subnet_seeds();
net::SeedSource seed_source();

// The catch-up callbacks for the node `own_node_hex`:
// - roster_offer records this node's own row in each named subnet (machine label and
//   id, the given address, last_seen now in Unix seconds, the lease of
//   `record_own_rows`), saves, and returns the rows and tombstones of those subnets;
// - roster_merge upserts every received row (a higher lease wins) and records every
//   received tombstone; the peer's own rows, which present its machine, repair the
//   registry of a machine that came back under a new key;
// - member_verdict: 1 tombstoned, 2 no row, 0 a live member;
// - adopt_admin_seed replaces an admin seed the node already holds, at an epoch not
//   older than the stored one; adopt_rotated_seed installs a newer epoch's seed,
//   keeping the old one as previous; both take only 20-byte seeds;
// - peer_holds_admin is `peer_holds_admin` below.
net::ProofContext proof_context(std::string own_node_hex);

// Whether each peer is still a member here, by the subnet store and the roster as they
// read now: of a subnet this node holds where no tombstone names it and where it has a
// roster row or proved that subnet on its connection. Empty (every peer stays) while
// either file is damaged: such a file says nothing of who was removed.
net::nethost::MemberCheck member_check();

// What a connection closed for `peer`'s membership tells it: "this node was revoked from
// subnet 'lab'" (several: "... from subnets 'lab', 'ops'"), naming the subnets held here in
// which a tombstone names it and where it proved membership or has a row; empty when none.
// (store/trust/revocation.hpp holds the texts).
std::string removal_reason(std::string_view peer, const net::nethost::ProvenSubnets& proven);

// A member that proved `proven` shut this node (`own_hex`) out for `reason`: each subnet
// held here that the connection proved and that the reason names as revoked takes this
// node's own tombstone in the roster, so that the node can say it was revoked. The
// subnets newly recorded.
std::vector<std::string> note_revoked(std::string_view own_hex, const net::nethost::ProvenSubnets& proven,
                                      std::string_view reason);

// Whether this process took the tombstone of (`subnet`, `node`) from a peer rather than
// from a revoke made on this node: a member holds it already and spreads it.
bool learned_from_peer(std::string_view subnet, std::string_view node);

// Whether `note_revoked` shut this node out of a subnet it held its own readmission in,
// since the last call.
bool take_shut_out_after_readmission();

// The same of the readmission of (`subnet`, `node`).
bool readmission_learned_from_peer(std::string_view subnet, std::string_view node);
// The same of `subnet`'s seed of `epoch`.
bool seed_learned_from_peer(std::string_view subnet, std::uint64_t epoch);

// The tombstones of the subnets held here, as (subnet, node) pairs; the readmissions.
std::set<std::pair<std::string, std::string>> held_tombstones();
std::set<std::pair<std::string, std::string>> held_readmissions();

// Until `stop`: `changed` after each change to subnet.json or roster.json.
void watch_membership(std::stop_token stop, const std::function<void()>& changed);
// The same, and once more whenever the time `next_look` gives passes without a change.
void watch_membership(std::stop_token stop, const std::function<void()>& changed,
                      const std::function<std::chrono::steady_clock::time_point()>& next_look);

// Always no: nothing this node stores says which peer holds a subnet's admin seed, so
// no admin seed is handed over in a catch-up.
bool peer_holds_admin(std::string_view subnet, std::string_view peer_hex);

// The node's epoch counter (identity/epoch, decimal text); 0 when missing or unreadable.
std::uint64_t epoch_counter();

// Records this node's own row in each of `subnets` (machine label and id, `address`,
// `last_seen`) under one lease, which it returns: the epoch counter, or, when any of
// those rows is new or says something else than before, one above the highest lease
// the roster holds for the node (saved as the counter), so that peers take the new rows.
std::uint64_t record_own_rows(store::RosterStore& roster, std::string_view own_hex,
                              const std::vector<std::string>& subnets,
                              const std::optional<proto::json::JsonValue>& address, const std::string& last_seen);
// This machine's stable id (/etc/machine-id, trimmed); empty when it cannot be read.
std::string machine_id();

}  // namespace qel::daemon::mesh

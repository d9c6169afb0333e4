// The records of subnet.json (the subnets this node belongs to), roster.json (their
// members and tombstones) and contacts.json (peer endpoints recently exchanged with).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "store/util/store_enums.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

// A subnet seed: 20 bytes, stored as 40 lower-case hexadecimal characters.
using Seed = std::array<std::uint8_t, 20>;

// A subnet-wide mode declaration seen and not yet adopted.
struct DeclaredSeen {
  Mode mode = Mode::Open;
  std::uint64_t seen_ms = 0;

  bool operator==(const DeclaredSeen&) const = default;
  static const proto::json::RecordDef<DeclaredSeen>& json_def();
};

// One subnet this node belongs to. The seed texts are carried as stored; only the
// seed queries decode them.
struct SubnetRecord {
  std::string name;  // never holds ':'
  std::string seed_hex{};
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex{};  // the seed of generation epoch - 1
  std::optional<std::string> admin_seed_hex{};
  std::optional<Mode> mode{};
  std::optional<DeclaredSeen> declared_seen{};
  std::optional<std::string> user{};
  std::string created{};  // decimal UNIX seconds
  bool hide_new_endpoints = false;

  // The decoded current seed; none when the text is malformed.
  std::optional<Seed> seed() const;
  // The previous seed with its epoch (epoch - 1), when present, decodable and epoch > 0.
  std::optional<std::pair<Seed, std::uint64_t>> previous_seed() const;
  // The decoded admin seed; none when absent or malformed.
  std::optional<Seed> admin_seed() const;

  bool operator==(const SubnetRecord&) const = default;
  static const proto::json::RecordDef<SubnetRecord>& json_def();
};

// The whole of subnet.json, records in file order.
struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  bool operator==(const SubnetStore&) const = default;
  static const proto::json::RecordDef<SubnetStore>& json_def();
};

// One member node of one subnet; identified by (subnet, pubkey_hex).
struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label{};
  std::string machine_id{};
  std::optional<proto::json::JsonValue> address{};  // the mesh layer's; held as read
  std::string last_seen{};                          // decimal UNIX seconds, as a string
  std::uint64_t lease_epoch = 0;                    // higher wins

  bool operator==(const RosterEntry&) const = default;
  static const proto::json::RecordDef<RosterEntry>& json_def();
};

// A member removed from a subnet.
struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // decimal UNIX seconds
  // The subnet's seed epoch the removal was made under, as its maker held it and every
  // member passes it on; 0: not known (a peer that never said). A readmission must come
  // under a later epoch; while it is not known, the key is refused under every seed and
  // no readmission lifts it.
  std::uint64_t epoch = 0;
  // Where the epoch is not known: the one this node held when the tombstone arrived, for
  // what is shown of it (the removal may have been made under a later one). Kept in this
  // node's file only.
  std::uint64_t arrival_epoch = 0;
  // A prune's: this node alone stops listing the key. Offered to no peer, and yields to a
  // removal a peer brings. Kept in this node's file only.
  bool local = false;

  bool operator==(const Tombstone&) const = default;
  static const proto::json::RecordDef<Tombstone>& json_def();
};

// A member let back into a subnet after it was removed, by a pairing with a member under
// a seed newer than the removal: outranks the tombstones stamped before it under an
// older epoch and yields to the others, so that the admission travels the roster road
// as far as the removal did. Signed by the member that let it in.
struct Readmission {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;  // decimal UNIX seconds, after every tombstone it lifted
  std::string by{};         // the admitting member's node id
  std::uint64_t epoch = 0;  // the seed epoch the pairing ran under
  std::string sig{};        // by's Ed25519 signature of the fields above, hexadecimal
  // The removal it lifted, as the admitting member held it (its stamp and the epoch it
  // was made under), so that a member that heard of the removal without its epoch hears
  // it here; 0 / empty where not known (a readmission of an earlier build). Not signed:
  // the earlier builds check the signature of the fields above, and any member may pass
  // a removal's epoch on by the removals' frame as well.
  std::string lifted_stamp{};
  std::uint64_t lifted_epoch = 0;

  bool operator==(const Readmission&) const = default;
  static const proto::json::RecordDef<Readmission>& json_def();
};

enum class UpsertOutcome : std::uint8_t { Added, Replaced, Stale };

// The whole of roster.json. A tombstone hides a pair's row; it does not remove it.
struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  std::vector<Readmission> readmissions{};

  // Replicated merge: a row of the same pair is replaced only by a strictly higher
  // lease; tombstones are not consulted.
  UpsertOutcome upsert_member(RosterEntry row);
  // A peer's rows, tombstones and readmissions: upsert_member for each row, with one
  // lookup table for the whole batch; then each tombstone unless a readmission of the
  // pair stamped after it is held (one taken drops the pair's readmission): a held
  // tombstone of the pair gives way to a later one (a revoke again) and, for the same
  // removal, takes the epoch it was made under where it did not know it or knew a lower
  // one (no member lowers the maker's word); then each
  // readmission unless a tombstone it does not outrank is held (one taken lifts the
  // pair's tombstones). The readmissions are the caller's to check first.
  void merge_rows(const std::vector<RosterEntry>& rows, const std::vector<Tombstone>& stones,
                  const std::vector<Readmission>& back = {});
  // One tombstone of a peer's, by the rules of merge_rows; true when it changed the store.
  bool take_tombstone(const Tombstone& t);
  // What this node observed itself: sets every field of the pair's row, lease included.
  void record_member(std::string_view subnet, std::string_view pubkey_hex, std::string label,
                     std::string machine_id, std::optional<proto::json::JsonValue> address,
                     std::string last_seen, std::uint64_t lease_epoch);
  const RosterEntry* find_member(std::string_view subnet, std::string_view pubkey_hex) const;
  // The position of the pair's first row, unless a tombstone covers the pair.
  std::optional<std::size_t> member_index(std::string_view subnet,
                                          std::string_view pubkey_hex) const;
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // A tombstone of the pair that is no prune here: a removal the members hold.
  bool is_removed(std::string_view subnet, std::string_view pubkey_hex) const;
  // True when some row of the key, in any subnet, is not tombstoned.
  bool knows_node(std::string_view pubkey_hex) const;
  // The highest lease among all rows of the key, tombstoned ones included; 0 for none.
  std::uint64_t max_lease_epoch(std::string_view pubkey_hex) const;

  struct SubnetView {
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;
    std::vector<Readmission> readmissions{};
  };
  // What this node hands a peer of the subnet: its prunes stay here.
  SubnetView for_subnet(std::string_view subnet) const;

  // A removal decided here: appends a tombstone unless the pair already has one (the
  // first stamp stays). It ends the pair's readmission, and is stamped no earlier than
  // it so that it outranks it everywhere.
  void tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string stamp, std::uint64_t epoch = 0);
  // A revoke: like `tombstone`, but a pair already tombstoned takes a new removal in
  // place of the old, stamped after it, which members take over the one they hold and
  // which outranks every readmission made before it.
  void revoke(std::string_view subnet, std::string_view pubkey_hex, std::string stamp, std::uint64_t epoch);
  // Removes every tombstone of the pair; true when one was removed.
  bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);
  // Whether the pair is removed under a seed epoch not older than `epoch`, or by a
  // removal whose epoch this node has not heard (the key may hold any seed held here): a
  // pairing under that epoch cannot let it back in. A prune here shuts out nothing.
  bool shut_out_at(std::string_view subnet, std::string_view pubkey_hex, std::uint64_t epoch) const;
  // The removal a readmission lifted (`word`: its node, subnet, stamp and epoch), as a
  // word on the pair's removal held here, by the rules of take_tombstone; and the pair's
  // readmission held here that came without it takes it, to pass on. True when it
  // changed the store.
  bool hear_lifted(const Tombstone& word);
  // An admission decided here by a pairing under `epoch`: unless the pair is shut out at
  // that epoch, lifts its tombstones and, when one was a removal (not a prune here),
  // records the readmission stamped `stamp`, or just after the latest of them when that
  // is later, signed by `by`, with the removal it lifted. True when a tombstone was
  // lifted.
  bool readmit(std::string_view subnet, std::string_view pubkey_hex, const std::string& stamp, std::uint64_t epoch,
               const proto::identity::KeyPair& by);
  const Readmission* find_readmission(std::string_view subnet, std::string_view pubkey_hex) const;

  bool operator==(const RosterStore&) const = default;
  static const proto::json::RecordDef<RosterStore>& json_def();

 private:
  void merge_many_rows(const std::vector<RosterEntry>& rows);
};

// The readmissions a member takes, and the signature they carry.
namespace readmission {
// What the signature covers.
std::string signed_text(const Readmission& a);
// Why a member holding `roster` at seed epoch `current_epoch` of its subnet does not take
// `a`: not signed by a member that has a row there and no tombstone, signed by the node
// it lets in, or made under an epoch this node does not hold yet or not newer than the
// tombstone it would lift, or the tombstone's epoch is not known here (held until it is).
// None when it takes it.
std::optional<std::string> refusal(const RosterStore& roster, const Readmission& a, std::uint64_t current_epoch);
// Whether `a` outranks `t`, a tombstone of the same pair: stamped after it, and under a
// newer epoch than the removal's; one whose epoch is not known is outranked by none
// (a prune here by any).
bool outranks(const Readmission& a, const Tombstone& t);
}  // namespace readmission

// How this node judges a tombstone.
namespace removal {
// The seed epoch up to which the removal refuses its key's pairing here: the one it was
// made under; the highest there is while that is not known; 0 for a prune here.
std::uint64_t judged_epoch(const Tombstone& t);
// That epoch and where it comes from, for what is shown of the tombstone: "seed epoch 3,
// the one it was made under", or "no seed epoch yet: the member this node heard of the
// removal from gave none (it came at seed epoch 4), so every seed is refused to the node
// here until a member says which one it was made under".
std::string judged_by(const Tombstone& t);
// A tombstone that came from elsewhere, as this node holds it at seed epoch `held_epoch`:
// one that says what it was made under keeps that as said, also past the seed held here
// (a revoke made just after a rotation that has not reached this node yet), though never
// past `held_epoch + 1`: a member that proves to any other holds the newest seed or the
// one before it, so no removal that reaches this node was made under a later one, and a
// word that says so is taken only up to it. One that does not say notes the epoch held
// as it arrives, and is not dated by it.
void date_arrival(Tombstone& t, std::uint64_t held_epoch);
}  // namespace removal

// One peer endpoint this node exchanged messages with; identified by
// (direction, endpoint, node).
struct ContactRow {
  ContactDirection direction = ContactDirection::Inbound;
  std::string endpoint;
  std::string node;
  std::uint64_t last_seen_ms = 0;

  bool operator==(const ContactRow&) const = default;
  static const proto::json::RecordDef<ContactRow>& json_def();
};

// The whole of contacts.json.
struct ContactLedger {
  std::vector<ContactRow> rows;

  bool operator==(const ContactLedger&) const = default;
  static const proto::json::RecordDef<ContactLedger>& json_def();
};

// Whole-document helpers: subnet.json and roster.json are written pretty,
// contacts.json compact.
qel::Result<SubnetStore, proto::json::Error> parse_subnet_store(std::string_view text);
std::string subnet_store_text(const SubnetStore& s);
qel::Result<RosterStore, proto::json::Error> parse_roster_store(std::string_view text);
std::string roster_store_text(const RosterStore& s);
qel::Result<ContactLedger, proto::json::Error> parse_contact_ledger(std::string_view text);
std::string contact_ledger_text(const ContactLedger& s);

}  // namespace qel::store
